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
QString sending(qsizetype done, qsizetype total);
// The wait before closing: `left` bytes are still queued.
QString draining(qsizetype left);
QString draining_cancel();
// How long `bytes` still take on a line at `baud_rate`, as
// "预计还需 1 分 05 秒（9600 bps）"; nothing for a rate not known.
QString time_left(qsizetype bytes, qint32 baud_rate);

} // namespace device_link::says
