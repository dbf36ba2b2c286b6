#pragma once

#include "serial_line.h"

#include <QString>

#include <chrono>

// Every line the operator may read about the port, kept together so the
// wording stays consistent: the link's failures, and what the window shows
// while a send or the wait before closing goes on. The window shows them as
// they are, but where the operator's design fixes a text of its own (a
// refused setting, a port not open, the free text's time-out). `system` is
// the operating system's own text for the error, appended in brackets when
// there is one. A port's name is shown as typed, with control characters
// written out (\n) and in quotes when white space at either end would
// otherwise not show.
namespace device_link::says {

QString baud_missing();
QString baud_not_integer(const QString &text);
QString baud_too_large(const QString &text);

QString no_port_chosen(platform::PortNaming naming);
QString not_found(const QString &port, const QString &system);
QString no_permission(const QString &port, const QString &system);
QString busy(const QString &port, const QString &system);
QString cannot_open(const QString &port, const QString &system);
QString held_by_earlier_send(const QString &port);
QString baud_refused(const QString &port, qint32 baud, const QString &system);
QString line_refused(const QString &port, const QString &system);

QString not_open(const QString &port);
QString device_gone(const QString &port, const QString &system);
QString write_failed(const QString &port, const QString &system);
QString driver_holds_send(const QString &port);
QString write_stalled(std::chrono::milliseconds timeout);
QString write_cancelled();

QString close_failed(const QString &port, const QString &system);
QString gone_while_closing(const QString &port, qsizetype unsent, const QString &system);

// How a long send goes on: `done` of `total` bytes have left the computer.
inline QString sending(qsizetype done, qsizetype total)
{
    return QStringLiteral("已发送 %1 / %2 字节").arg(done).arg(total);
}

// The wait before closing: `left` bytes are still queued.
inline QString draining(qsizetype left)
{
    return QStringLiteral("等待已发送的 %1 字节从串口发出，然后关闭串口。").arg(left);
}

inline QString draining_cancel()
{
    return QStringLiteral("取消则丢弃这些数据，立即关闭。");
}

// How long `bytes` still take on a line at `baud_rate`, 10 bits a byte (8
// data bits, a start and a stop bit), as "预计还需 1 分 05 秒（9600 bps）";
// nothing for a rate not known.
inline QString time_left(qsizetype bytes, qint32 baud_rate)
{
    if (baud_rate <= 0)
        return {};
    const qint64 seconds = (qint64(bytes) * 10 + baud_rate - 1) / baud_rate;
    QString time;
    if (seconds < 60)
        time = QStringLiteral("%1 秒").arg(seconds);
    else if (seconds < 3600)
        time = QStringLiteral("%1 分 %2 秒").arg(seconds / 60).arg(seconds % 60, 2, 10, QChar(u'0'));
    else
        time = QStringLiteral("%1 小时 %2 分").arg(seconds / 3600).arg(seconds / 60 % 60, 2, 10, QChar(u'0'));
    return QStringLiteral("预计还需 %1（%2 bps）").arg(time).arg(baud_rate);
}

} // namespace device_link::says
