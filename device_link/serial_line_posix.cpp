#include "serial_line.h"

#include "line_time.h"

#include <QFile>
#include <QSerialPort>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <mutex>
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

// What ends a tcdrain() on the line's thread, which tcflush() alone may not:
// a real-time signal, which nothing else in the program uses, with a handler
// that does nothing, installed without SA_RESTART so that the call returns EINTR.
int wake_signal()
{
    return SIGRTMIN + 5;
}

void install_wake_handler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(wake_signal(), &action, nullptr);
    });
}

} // namespace

void LineBreak::arm(const QSerialPort &port)
{
    install_wake_handler();
    const int fd = int(port.handle());
    const pthread_t thread = pthread_self();
    const std::lock_guard lock(mutex_);
    end_wait_ = [fd, thread] {
        ::tcflush(fd, TCOFLUSH);
        ::pthread_kill(thread, wake_signal());
    };
}

struct SerialLine::State {};

std::optional<OpenFault> open_for_writing(QSerialPort &port)
{
    note_driver_call("open");
    if (port.open(QIODevice::WriteOnly))
        return std::nullopt;
    return OpenFault{kind_of(port), port.errorString()};
}

std::optional<SettingFault> set_line(QSerialPort &port, qint32 baud_rate)
{
    note_driver_call("set line");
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

QString port_key(const QString &name)
{
    return name;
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

SerialLine::SerialLine(QSerialPort &port) : port_(port), break_(std::make_shared<LineBreak>())
{
    break_->arm(port_);
}

SerialLine::~SerialLine()
{
    break_->disarm();
}

PushResult SerialLine::push(QByteArrayView bytes, std::chrono::milliseconds wait)
{
    note_driver_call("write");
    if (break_->interrupted()) {
        // The caller stops once its progress hook has been asked.
        std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(1)));
        return {};
    }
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
    note_driver_call("discard");
    ::tcflush(int(port_.handle()), TCOFLUSH);
}

Backlog SerialLine::queued_output() const
{
    note_driver_call("queue");
    int queued = 0;
    if (::ioctl(int(port_.handle()), TIOCOUTQ, &queued) != 0)
        return {0, true, fault_of(errno)};
    return {qsizetype(queued), true, std::nullopt};
}

Settling SerialLine::wait_until_sent(std::chrono::milliseconds wait)
{
    if (break_->interrupted()) {
        std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(1)));
        return {false, {0, false, std::nullopt}, std::nullopt};
    }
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
    note_driver_call("drain");
    break_->enter_wait();
    int drained = 0;
    while ((drained = ::tcdrain(int(port_.handle()))) != 0 && errno == EINTR && !break_->interrupted()) {}
    const int error = errno;
    break_->leave_wait();
    if (drained != 0)
        return {false, backlog, error == EINTR ? std::nullopt : std::optional(fault_of(error))};
    return {true, backlog, std::nullopt};
}

std::optional<LineFault> SerialLine::check_handle() const
{
    note_driver_call("check");
    if (::fcntl(int(port_.handle()), F_GETFD) == -1)
        return fault_of(EBADF);
    return std::nullopt;
}

} // namespace device_link::platform
