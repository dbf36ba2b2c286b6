#include "serial_line.h"

#include <QSerialPort>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>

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
// Checked by hand: this runs on the opening's thread, where a
// QRegularExpression would leave a JIT stack whose freeing, as the thread
// ends, crashes in mingw's runtime (seen under Wine).
QString system_spelling(const QString &name)
{
    const bool com = name.size() > 3 && name.startsWith(u"com"_s, Qt::CaseInsensitive) && name[3] != u'0'
        && std::all_of(name.begin() + 3, name.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    return com ? name.toUpper() : name;
}

WindowsDriver system_driver;
std::atomic<WindowsDriver *> chosen_driver{&system_driver};

// A write whose OVERLAPPED carries this event queues no completion packet:
// Qt ties the port's handle to its own completion port, and would take the
// line's writes for its own, record their cancellation as a port error, or
// assert on them.
HANDLE without_completion_packet(HANDLE event)
{
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
}

// FlushFileBuffers has no time-out, and nothing ends it but a purge of the
// output, so it runs on a thread of its own while the write goes on
// reporting progress. A flush that will not end even then is left to its
// thread, which keeps what it uses alive until the driver lets it go.
struct FlushJob {
    FlushJob(WindowsDriver *driver, HANDLE port) : driver(driver), port(port) {}
    WindowsDriver *driver;
    HANDLE port;
    std::atomic<DWORD> result{ERROR_SUCCESS};
};

DWORD WINAPI run_flush(void *job)
{
    const std::unique_ptr<std::shared_ptr<FlushJob>> own(static_cast<std::shared_ptr<FlushJob> *>(job));
    FlushJob &flush = **own;
    flush.result = flush.driver->flush(flush.port);
    return 0;
}

} // namespace

WindowsDriver::Queue WindowsDriver::output_queue(Qt::HANDLE port)
{
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(port, &errors, &status))
        return {quint32(::GetLastError()), 0};
    return {0, quint32(status.cbOutQue)};
}

quint32 WindowsDriver::flush(Qt::HANDLE port)
{
    return ::FlushFileBuffers(port) ? ERROR_SUCCESS : quint32(::GetLastError());
}

void WindowsDriver::purge(Qt::HANDLE port)
{
    ::PurgeComm(port, PURGE_TXABORT | PURGE_TXCLEAR);
}

quint32 WindowsDriver::create_file(const QString &)
{
    return ERROR_SUCCESS;
}

quint32 WindowsDriver::set_comm_state(Qt::HANDLE port, const DCB &state)
{
    DCB copy = state;
    return ::SetCommState(port, &copy) ? ERROR_SUCCESS : quint32(::GetLastError());
}

void use_windows_driver(WindowsDriver *driver)
{
    chosen_driver = driver ? driver : &system_driver;
}

// One overlapped write at a time; it may still be pending when push() returns,
// and then its buffer and OVERLAPPED must stay where they are until it ends.
struct SerialLine::State {
    explicit State(const QSerialPort &port)
        : event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), piece_limit(piece_size(port)),
          driver(chosen_driver)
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
    WindowsDriver *driver;
    // The flush under way, if any, and the thread it runs on.
    std::shared_ptr<FlushJob> flush;
    HANDLE flush_thread = nullptr;
};

namespace {

OpenFault::Kind open_fault_kind(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return OpenFault::Kind::not_found;
    case ERROR_ACCESS_DENIED: return OpenFault::Kind::busy;
    default: return OpenFault::Kind::other;
    }
}

} // namespace

std::optional<OpenFault> open_for_writing(QSerialPort &port)
{
    port.setPortName(system_spelling(port.portName()));
    if (const DWORD refused = chosen_driver.load()->create_file(port.portName()))
        return OpenFault{open_fault_kind(refused), system_text(refused)};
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

std::optional<SettingFault> set_line(QSerialPort &port, qint32 baud_rate)
{
    using Setting = SettingFault::Setting;
    WindowsDriver *const driver = chosen_driver;
    const HANDLE handle = port.handle();
    // Set here, as Qt's setters would, so that what a driver answers goes
    // through the seam: some refuse a rate (ERROR_INVALID_PARAMETER) or any
    // setting at all from a device in a bad state (ERROR_GEN_FAILURE).
    DCB state{};
    state.DCBlength = sizeof state;
    if (!::GetCommState(handle, &state))
        return SettingFault{Setting::baud_rate, system_text(::GetLastError())};
    state.BaudRate = DWORD(baud_rate);
    if (const DWORD refused = driver->set_comm_state(handle, state))
        return SettingFault{Setting::baud_rate, system_text(refused)};
    state.ByteSize = 8;
    state.Parity = NOPARITY;
    state.fParity = FALSE;
    state.StopBits = ONESTOPBIT;
    state.fInX = FALSE;
    state.fOutX = FALSE;
    state.fOutxCtsFlow = FALSE;
    if (state.fRtsControl == RTS_CONTROL_HANDSHAKE)
        state.fRtsControl = RTS_CONTROL_DISABLE;
    if (const DWORD refused = driver->set_comm_state(handle, state))
        return SettingFault{Setting::framing, system_text(refused)};
    // Qt keeps its own copy of the rate, which the line's writes are sized
    // by; it sets the state just set once more. Its other settings are its
    // defaults, which are these.
    if (!port.setBaudRate(baud_rate))
        return SettingFault{Setting::baud_rate, port.errorString()};
    return std::nullopt;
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
    // Only a write or flush left half done is dropped; whatever was handed
    // over whole still goes out when the port closes.
    if (state_->pending || state_->flush)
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
        s.overlapped.hEvent = without_completion_packet(s.event);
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
    State &s = *state_;
    s.driver->purge(handle);
    if (s.flush_thread) {
        // Purging ends a driver's flush; a flush still stuck in the system is called off.
        ::CancelSynchronousIo(s.flush_thread);
        // A thread that still does not return keeps its job; only the handle goes.
        ::WaitForSingleObject(s.flush_thread, cancel_wait_ms);
        ::CloseHandle(s.flush_thread);
        s.flush_thread = nullptr;
        s.flush.reset();
    }
    if (!s.pending)
        return;
    ::CancelIoEx(handle, &s.overlapped);
    if (::WaitForSingleObject(s.event, cancel_wait_ms) == WAIT_OBJECT_0) {
        DWORD written = 0;
        ::GetOverlappedResult(handle, &s.overlapped, &written, FALSE);
        s.pending = false;
        return;
    }
    // The driver still holds the write: its buffer and OVERLAPPED are left to
    // it rather than freed while it may still use them.
    static_cast<void>(state_.release());
    state_ = std::make_unique<State>(port_);
}

Backlog SerialLine::queued_output() const
{
    // Drivers count their queue as their makers chose, and some refuse to
    // say at all: the figure only ever feeds progress. A line that has lost
    // its device shows it in its writes and its flush.
    const WindowsDriver::Queue queue = state_->driver->output_queue(port_.handle());
    if (queue.error != 0)
        return {0, false, std::nullopt};
    return {qsizetype(queue.bytes), true, std::nullopt};
}

Settling SerialLine::wait_until_sent(std::chrono::milliseconds wait)
{
    State &s = *state_;
    if (!s.flush) {
        s.flush = std::make_shared<FlushJob>(s.driver, port_.handle());
        auto job = std::make_unique<std::shared_ptr<FlushJob>>(s.flush);
        s.flush_thread = ::CreateThread(nullptr, 0, run_flush, job.get(), 0, nullptr);
        if (s.flush_thread)
            static_cast<void>(job.release()); // the thread's now
        else
            s.flush->result = s.driver->flush(port_.handle()); // no thread to spare: the wait is the same
    }
    if (s.flush_thread) {
        const DWORD waited = ::WaitForSingleObject(s.flush_thread, wait_ms(wait));
        if (waited == WAIT_TIMEOUT)
            return {false, queued_output(), std::nullopt};
        // Without the thread's word the flush cannot count as done.
        if (waited != WAIT_OBJECT_0)
            return {false, {0, false, std::nullopt}, fault_of(::GetLastError())};
        ::CloseHandle(s.flush_thread);
        s.flush_thread = nullptr;
    }
    const DWORD result = s.flush->result;
    s.flush.reset();
    // Every write has completed, so the driver holds every byte: a driver
    // that will not flush is no reason to call the message lost. Only a line
    // that has lost its device fails here.
    if (result != ERROR_SUCCESS && device_gone(result))
        return {false, {0, false, std::nullopt}, fault_of(result)};
    return {true, {0, true, std::nullopt}, std::nullopt};
}

std::optional<LineFault> SerialLine::check_handle() const
{
    DWORD flags = 0;
    if (!::GetHandleInformation(port_.handle(), &flags))
        return fault_of(::GetLastError());
    return std::nullopt;
}

} // namespace device_link::platform
