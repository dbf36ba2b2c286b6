#include "serial_line.h"

#include "port_messages.h"

#include <QFile>
#include <QSerialPort>
#include <QSerialPortInfo>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace device_link::platform {

namespace {

LineFault fault_of(int error)
{
    return {error == EIO || error == ENXIO || error == ENODEV, qt_error_string(error)};
}

int wait_ms(std::chrono::milliseconds wait)
{
    return int(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, INT_MAX));
}

// Qt reports a port held by someone else as PermissionError, both when the
// kernel answers EBUSY (exclusive open) and when another program's lock file
// is in place; only the text tells those apart from a real permission problem.
bool held_elsewhere(const QSerialPort &port)
{
    const QString text = port.errorString();
    return text == qt_error_string(EBUSY)
        || text == QSerialPort::tr("Permission error while locking the device");
}

} // namespace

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

struct SerialLine::State {};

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

bool open_for_writing(QSerialPort &port)
{
    return port.open(QIODevice::WriteOnly);
}

QString describe_open_failure(const QString &name, const QSerialPort &port)
{
    const QString system = port.errorString();
    switch (port.error()) {
    case QSerialPort::DeviceNotFoundError: return says::not_found(name, system);
    case QSerialPort::PermissionError:
        return held_elsewhere(port) ? says::busy(name, system) : says::no_permission(name, system);
    default: return says::cannot_open(name, system);
    }
}

SerialLine::SerialLine(QSerialPort &port) : port_(port) {}

SerialLine::~SerialLine() = default;

PushResult SerialLine::push(QByteArrayView bytes, std::chrono::milliseconds wait)
{
    // Qt opened the descriptor non-blocking.
    const int fd = int(port_.handle());
    bool polled = false;
    bool hung_up = false;
    for (;;) {
        const ssize_t written = ::write(fd, bytes.data(), size_t(bytes.size()));
        if (written > 0)
            return {qsizetype(written), std::nullopt};
        const int error = written < 0 ? errno : EAGAIN;
        if (error == EINTR)
            continue;
        if (error != EAGAIN)
            return {0, fault_of(error)};
        // A line that reports a hang-up and still takes nothing has lost its device.
        if (hung_up)
            return {0, fault_of(EIO)};
        if (polled)
            return {};
        pollfd ready{fd, POLLOUT, 0};
        const int events = ::poll(&ready, 1, wait_ms(wait));
        if (events < 0)
            return errno == EINTR ? PushResult{} : PushResult{0, fault_of(errno)};
        if (events == 0)
            return {};
        polled = true;
        hung_up = (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    }
}

void SerialLine::discard_output()
{
    ::tcflush(int(port_.handle()), TCOFLUSH);
}

qsizetype SerialLine::queued_output() const
{
    int queued = 0;
    return ::ioctl(int(port_.handle()), TIOCOUTQ, &queued) == 0 ? qsizetype(queued) : 0;
}

void SerialLine::wait_until_sent()
{
    while (::tcdrain(int(port_.handle())) != 0 && errno == EINTR) {}
}

std::optional<LineFault> SerialLine::check_handle() const
{
    if (::fcntl(int(port_.handle()), F_GETFD) == -1)
        return fault_of(EBADF);
    return std::nullopt;
}

} // namespace device_link::platform
