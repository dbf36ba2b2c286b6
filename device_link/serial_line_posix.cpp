#include "serial_line.h"

#include "port_messages.h"

#include <QSerialPort>
#include <QSerialPortInfo>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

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

struct SerialLine::State {};

QStringList port_names()
{
    QStringList names;
    const auto ports = QSerialPortInfo::availablePorts();
    names.reserve(ports.size());
    for (const QSerialPortInfo &info : ports)
        names.append(info.systemLocation());
    return names;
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

std::optional<LineFault> SerialLine::check_handle() const
{
    if (::fcntl(int(port_.handle()), F_GETFD) == -1)
        return fault_of(EBADF);
    return std::nullopt;
}

} // namespace device_link::platform
