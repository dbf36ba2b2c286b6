#pragma once

#include "serial_line.h"

#include <QString>

#include <chrono>

// Every line the operator may read about the port, kept together so the
// wording stays consistent. `system` is the operating system's own text for
// the error, appended in brackets when there is one. A port's name is shown
// as typed, with control characters written out (\n) and in quotes when
// white space at either end would otherwise not show.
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

} // namespace device_link::says
