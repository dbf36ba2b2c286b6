// Which serial ports are present, apart from the line itself.
#include "serial_line.h"

#include <QFile>
#include <QSerialPortInfo>

#ifdef Q_OS_LINUX
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>
#endif

using namespace Qt::StringLiterals;

namespace device_link::platform {

#ifdef Q_OS_LINUX
namespace {

// The whole of a small sysfs file, or nothing when it cannot be read.
std::optional<QByteArray> read_attribute(int dir, const QByteArray &path)
{
    const int fd = ::openat(dir, path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buffer[4096];
    ssize_t got;
    do
        got = ::read(fd, buffer, sizeof buffer);
    while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got < 0)
        return std::nullopt;
    return QByteArray(buffer, got);
}

QByteArray uevent_value(const QByteArray &uevent, QByteArrayView key)
{
    for (const QByteArray &line : uevent.split('\n')) {
        if (line.startsWith(key) && line.size() > key.size() && line.at(key.size()) == '=')
            return line.mid(key.size() + 1);
    }
    return {};
}

// Serial lines that the kernel registers without a parent device.
bool parentless_serial(QByteArrayView name)
{
    if (name.startsWith("rfcomm")) {
        bool ok = false;
        const int number = name.sliced(6).toInt(&ok);
        return ok && number >= 0 && number <= 255;
    }
    return name.startsWith("tnt") || name.startsWith("ttyGS");
}

// A serial-core port whose probe found no UART reports type 0 (PORT_UNKNOWN),
// as TIOCGSERIAL would; reading it from sysfs needs no open of the port.
bool no_uart_behind(int dir, const QByteArray &name)
{
    const auto type = read_attribute(dir, name + "/type");
    return type && type->trimmed() == "0";
}

// udev's order: device paths compared one component at a time.
bool path_before(const QByteArray &a, const QByteArray &b)
{
    const QList<QByteArray> left = a.split('/');
    const QList<QByteArray> right = b.split('/');
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

} // namespace

std::optional<QStringList> tty_port_names(const QString &class_dir)
{
    const int dir = ::open(QFile::encodeName(class_dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return std::nullopt;
    DIR *entries = ::fdopendir(dir);
    if (!entries) {
        ::close(dir);
        return std::nullopt;
    }
    std::vector<std::pair<QByteArray, QString>> found; // device path, port name
    while (const dirent *entry = ::readdir(entries)) {
        const QByteArray name(entry->d_name);
        if (name.startsWith('.'))
            continue;
        const bool has_device = ::faccessat(dir, (name + "/device").constData(), F_OK, 0) == 0;
        if (has_device ? no_uart_behind(dir, name) : !parentless_serial(name))
            continue;
        const QByteArray devname =
            uevent_value(read_attribute(dir, name + "/uevent").value_or(QByteArray()), "DEVNAME");
        if (devname.isEmpty())
            continue;
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(dir, name.constData(), target, sizeof target);
        QByteArray path = length > 0 ? QByteArray(target, length) : name;
        found.emplace_back(std::move(path),
                           QFile::decodeName(devname.startsWith('/') ? devname : "/dev/" + devname));
    }
    ::closedir(entries);
    std::sort(found.begin(), found.end(),
              [](const auto &a, const auto &b) { return path_before(a.first, b.first); });
    QStringList names;
    names.reserve(qsizetype(found.size()));
    for (auto &port : found)
        names.append(std::move(port.second));
    return names;
}
#endif

QStringList port_names()
{
#ifdef Q_OS_LINUX
    // Reading sysfs directly costs a fraction of what QSerialPortInfo's walk
    // through libudev does, and start-up waits for this list.
    if (auto names = tty_port_names(u"/sys/class/tty"_s))
        return std::move(*names);
#endif
    QStringList names;
    const auto ports = QSerialPortInfo::availablePorts();
    names.reserve(ports.size());
    for (const QSerialPortInfo &info : ports)
        names.append(info.systemLocation());
    return names;
}

} // namespace device_link::platform
