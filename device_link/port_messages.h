#pragma once

#include <QString>

#include <chrono>

// Every line the operator may read about the port, kept together so the
// wording stays consistent. `system` is the operating system's own text for
// the error, appended in brackets when there is one.
namespace device_link::says {

QString baud_missing();
QString baud_not_integer(const QString &text);
QString baud_too_large(const QString &text);

QString no_port_chosen();
QString not_found(const QString &port, const QString &system);
QString no_permission(const QString &port, const QString &system);
QString busy(const QString &port, const QString &system);
QString cannot_open(const QString &port, const QString &system);
QString baud_refused(const QString &port, qint32 baud, const QString &system);
QString line_refused(const QString &port, const QString &system);

QString not_open(const QString &port);
QString device_gone(const QString &port, const QString &system);
QString write_failed(const QString &port, const QString &system);
QString write_stalled(std::chrono::milliseconds timeout);
QString write_cancelled();

QString close_failed(const QString &port, const QString &system);

} // namespace device_link::says
