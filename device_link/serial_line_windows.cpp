#include "serial_line.h"

#include <QRegularExpression>
#include <QSerialPort>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace device_link::platform {

namespace {

QString system_text(DWORD error)
{
    wchar_t *text = nullptr;
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                              | FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString words = length > 0 ? QString::fromWCharArray(text, qsizetype(length)).simplified() : QString();
    ::LocalFree(text);
    return words.isEmpty() ? u"Windows error %1"_s.arg(error) : words;
}

// The codes Windows and its USB-serial drivers answer with once the device has
// been pulled out or switched off; ERROR_NOT_READY is Wine's. A handle that is
// no longer valid (ERROR_INVALID_HANDLE) is a failure of the tool, not an unplug.
bool device_gone(DWORD error)
{
    switch (error) {
    case ERROR_NOT_READY:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_COMMAND:
    case ERROR_OPERATION_ABORTED:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_ACCESS_DENIED: return true;
    default: return false;
    }
}

LineFault fault_of(DWORD error)
{
    return {device_gone(error), system_text(error)};
}

DWORD wait_ms(std::chrono::milliseconds wait)
{
    // INFINITE is a value of DWORD too; stay below it.
    return DWORD(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, INFINITE - 1));
}

// A write completes only once its last byte is with the driver, so a piece is
// kept to about a second of the line's time: a slow line still shows progress
// well within the stall time-out.
qsizetype piece_size(const QSerialPort &port)
{
    return std::clamp<qsizetype>(port.baudRate() / 10, 256, 64 * 1024);
}

// How long a cancelled write may take to come back before its buffer is given
// up for lost rather than freed under the driver.
constexpr DWORD cancel_wait_ms = 5'000;

// Qt puts the device namespace (\\.\) only before a name spelt "COM…", and
// COM10 and above open only through it; Windows' own names ignore case.
QString system_spelling(const QString &name)
{
    static const QRegularExpression com(u"^com[1-9][0-9]*$"_s, QRegularExpression::CaseInsensitiveOption);
    return com.match(name).hasMatch() ? name.toUpper() : name;
}

} // namespace

// One overlapped write at a time; it may still be pending when push() returns,
// and then its buffer and OVERLAPPED must stay where they are until it ends.
struct SerialLine::State {
    explicit State(const QSerialPort &port)
        : event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), piece_limit(piece_size(port))
    {
    }
    ~State()
    {
        if (event)
            ::CloseHandle(event);
    }
    State(const State &) = delete;
    State &operator=(const State &) = delete;

    OVERLAPPED overlapped{};
    HANDLE event;
    QByteArray piece;
    bool pending = false;
    qsizetype piece_limit;
};

std::optional<OpenFault> open_for_writing(QSerialPort &port)
{
    port.setPortName(system_spelling(port.portName()));
    // Wine refuses the line settings on a handle that may only write, so the
    // port is opened both ways; Qt then reads, but stops once it holds one
    // byte, and the rest stays with the driver.
    port.setReadBufferSize(1);
    if (port.open(QIODevice::ReadWrite))
        return std::nullopt;
    switch (port.error()) {
    case QSerialPort::DeviceNotFoundError: return OpenFault{OpenFault::Kind::not_found, port.errorString()};
    // Windows opens a serial port for one program at a time: access is denied
    // while another one has it.
    case QSerialPort::PermissionError: return OpenFault{OpenFault::Kind::busy, port.errorString()};
    default: return OpenFault{OpenFault::Kind::other, port.errorString()};
    }
}

PortNaming port_naming()
{
    return PortNaming::com_port;
}

bool fits_system_limits(const QString &name)
{
    return name.size() < MAX_PATH;
}

SerialLine::SerialLine(QSerialPort &port) : port_(port), state_(std::make_unique<State>(port)) {}

SerialLine::~SerialLine()
{
    // Only a write left half done is dropped; whatever was handed over whole
    // still goes out when the port closes.
    if (state_->pending)
        discard_output();
}

PushResult SerialLine::push(QByteArrayView bytes, std::chrono::milliseconds wait)
{
    const HANDLE handle = port_.handle();
    State &s = *state_;
    if (!s.event)
        return {0, fault_of(ERROR_NOT_ENOUGH_MEMORY)};
    if (!s.pending) {
        // Copied, so the caller's bytes need not outlive a write that is still pending.
        s.piece = bytes.first(std::min(bytes.size(), s.piece_limit)).toByteArray();
        s.overlapped = OVERLAPPED{};
        s.overlapped.hEvent = s.event;
        ::ResetEvent(s.event);
        if (!::WriteFile(handle, s.piece.constData(), DWORD(s.piece.size()), nullptr, &s.overlapped)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_IO_PENDING)
                return {0, fault_of(error)};
        }
        s.pending = true;
    }
    const DWORD waited = ::WaitForSingleObject(s.event, wait_ms(wait));
    if (waited == WAIT_TIMEOUT)
        return {};
    if (waited != WAIT_OBJECT_0)
        return {0, fault_of(::GetLastError())};
    DWORD written = 0;
    const bool done = ::GetOverlappedResult(handle, &s.overlapped, &written, FALSE);
    const DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
    s.pending = false;
    if (!done)
        return {0, fault_of(error)};
    return {qsizetype(written), std::nullopt};
}

void SerialLine::discard_output()
{
    const HANDLE handle = port_.handle();
    ::PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR);
    if (!state_->pending)
        return;
    ::CancelIoEx(handle, &state_->overlapped);
    if (::WaitForSingleObject(state_->event, cancel_wait_ms) == WAIT_OBJECT_0) {
        DWORD written = 0;
        ::GetOverlappedResult(handle, &state_->overlapped, &written, FALSE);
        state_->pending = false;
        return;
    }
    // The driver still holds the write: its buffer and OVERLAPPED are left to
    // it rather than freed while it may still use them.
    static_cast<void>(state_.release());
    state_ = std::make_unique<State>(port_);
}

Backlog SerialLine::queued_output() const
{
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(port_.handle(), &errors, &status))
        return {0, fault_of(::GetLastError())};
    return {qsizetype(status.cbOutQue), std::nullopt};
}

std::optional<LineFault> SerialLine::wait_until_sent()
{
    // On a serial port this returns once the transmit buffer has gone out.
    if (!::FlushFileBuffers(port_.handle()))
        return fault_of(::GetLastError());
    return std::nullopt;
}

std::optional<LineFault> SerialLine::check_handle() const
{
    DWORD flags = 0;
    if (!::GetHandleInformation(port_.handle(), &flags))
        return fault_of(::GetLastError());
    return std::nullopt;
}

} // namespace device_link::platform
