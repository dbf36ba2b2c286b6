// Which serial ports are present, apart from the line itself.
#include "serial_line.h"

#include <QSerialPortInfo>

#include <algorithm>
#include <utility>

namespace device_link::platform {

namespace {

std::pair<QString, quint32> sort_key(const QString &name)
{
    qsizetype digits = name.size();
    while (digits > 0 && name[digits - 1].isDigit())
        --digits;
    return {name.left(digits), name.mid(digits).toUInt()};
}

} // namespace

QStringList port_names()
{
    QStringList names;
    const auto ports = QSerialPortInfo::availablePorts();
    names.reserve(ports.size());
    for (const QSerialPortInfo &info : ports)
        names.append(info.portName());
    names.removeDuplicates();
    // COM2 before COM10, as the Device Manager lists them.
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return sort_key(a) < sort_key(b); });
    return names;
}

} // namespace device_link::platform
