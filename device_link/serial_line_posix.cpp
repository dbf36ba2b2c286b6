#include "serial_line.h"

#include <QFile>
#include <QSerialPort>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

namespace device_link::platform {

namespace {

LineFault fault_of(int error)
{
    const bool gone = error == EIO || error == ENXIO || error == ENODEV;
    return {gone ? LineFault::Kind::device_gone : LineFault::Kind::failed, qt_error_string(error)};
}

int wait_ms(std::chrono::milliseconds wait)
{
    return int(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, INT_MAX));
}

// How long `queued` bytes take on the line at `baud_rate` (10 bits a byte),
// so that a short message is not kept waiting for a whole slice.
std::chrono::milliseconds line_time(qsizetype queued, qint32 baud_rate)
{
    if (baud_rate <= 0)
        return std::chrono::milliseconds::max();
    return std::chrono::milliseconds(qint64(queued) * 10 * 1000 / baud_rate + 1);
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

OpenFault::Kind kind_of(const QSerialPort &port)
{
    switch (port.error()) {
    case QSerialPort::DeviceNotFoundError: return OpenFault::Kind::not_found;
    case QSerialPort::PermissionError:
        return held_elsewhere(port) ? OpenFault::Kind::busy : OpenFault::Kind::no_permission;
    default: return OpenFault::Kind::other;
    }
}

} // namespace

struct SerialLine::State {};

std::optional<OpenFault> open_for_writing(QSerialPort &port)
{
    if (port.open(QIODevice::WriteOnly))
        return std::nullopt;
    return OpenFault{kind_of(port), port.errorString()};
}

std::optional<SettingFault> set_line(QSerialPort &port, qint32 baud_rate)
{
    if (!port.setBaudRate(baud_rate))
        return SettingFault{SettingFault::Setting::baud_rate, port.errorString()};
    if (!port.setDataBits(QSerialPort::Data8) || !port.setParity(QSerialPort::NoParity)
        || !port.setStopBits(QSerialPort::OneStop) || !port.setFlowControl(QSerialPort::NoFlowControl))
        return SettingFault{SettingFault::Setting::framing, port.errorString()};
    return std::nullopt;
}

PortNaming port_naming()
{
    return PortNaming::device_path;
}

bool fits_system_limits(const QString &name)
{
    // Qt locks a port with a file named "LCK.." and the port's file name.
    constexpr qsizetype lock_prefix = 5;
    const QByteArray path = QFile::encodeName(name);
    if (path.size() >= PATH_MAX || path.contains('\0'))
        return false;
    const QList<QByteArray> parts = path.split('/');
    return std::all_of(parts.begin(), parts.end(),
                       [](const QByteArray &part) { return part.size() + lock_prefix <= NAME_MAX; });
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

Backlog SerialLine::queued_output() const
{
    int queued = 0;
    if (::ioctl(int(port_.handle()), TIOCOUTQ, &queued) != 0)
        return {0, true, fault_of(errno)};
    return {qsizetype(queued), true, std::nullopt};
}

Settling SerialLine::wait_until_sent(std::chrono::milliseconds wait)
{
    // The kernel's queue is exact: nothing signals it empty, so it is looked
    // at again after about the time its bytes need on the line.
    Backlog backlog = queued_output();
    if (backlog.bytes > 0 && !backlog.fault) {
        std::this_thread::sleep_for(std::min(wait, line_time(backlog.bytes, port_.baudRate())));
        backlog = queued_output();
    }
    if (backlog.fault)
        return {false, backlog, backlog.fault};
    if (backlog.bytes > 0)
        return {false, backlog, std::nullopt};
    // Only the UART's own few bytes are left for tcdrain.
    while (::tcdrain(int(port_.handle())) != 0) {
        if (errno != EINTR)
            return {false, backlog, fault_of(errno)};
    }
    return {true, backlog, std::nullopt};
}

std::optional<LineFault> SerialLine::check_handle() const
{
    if (::fcntl(int(port_.handle()), F_GETFD) == -1)
        return fault_of(EBADF);
    return std::nullopt;
}

} // namespace device_link::platform
