#include "serial_line.h"

#include "line_time.h"
#include "windows_driver.h"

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
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>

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

// What each answer a driver gives means, in one table: the writes', the
// queue query's and the flush's failures are read from it alike, and a
// flush's answer counts as sent only where this says so. The unplug codes are
// those Windows and its USB-serial drivers answer once the device has been
// pulled out or switched off; ERROR_NOT_READY is Wine's. A handle that is no
// longer valid (ERROR_INVALID_HANDLE) is a failure of the tool, not an unplug.
enum class Answer {
    sent,        // the flush returned: the driver has sent what it held
    no_flush,    // the driver offers no flush: it holds every byte, as far as anyone can tell
    device_gone, // unplugged or switched off
    failed,      // anything else: the bytes may not have gone out
};
struct Meaning {
    DWORD code;
    Answer answer;
};
constexpr Meaning meanings[] = {
    {ERROR_SUCCESS, Answer::sent},
    {ERROR_INVALID_FUNCTION, Answer::no_flush},
    {ERROR_NOT_SUPPORTED, Answer::no_flush},
    {ERROR_NOT_READY, Answer::device_gone},
    {ERROR_GEN_FAILURE, Answer::device_gone},
    {ERROR_DEVICE_NOT_CONNECTED, Answer::device_gone},
    {ERROR_DEVICE_REMOVED, Answer::device_gone},
    {ERROR_DEV_NOT_EXIST, Answer::device_gone},
    {ERROR_BAD_COMMAND, Answer::device_gone},
    {ERROR_OPERATION_ABORTED, Answer::device_gone},
    {ERROR_FILE_NOT_FOUND, Answer::device_gone},
    {ERROR_ACCESS_DENIED, Answer::device_gone},
};

Answer meaning_of(DWORD code)
{
    const auto *found = std::find_if(std::begin(meanings), std::end(meanings),
                                     [code](const Meaning &m) { return m.code == code; });
    return found == std::end(meanings) ? Answer::failed : found->answer;
}

LineFault fault_of(DWORD error)
{
    return {meaning_of(error) == Answer::device_gone ? LineFault::Kind::device_gone : LineFault::Kind::failed,
            system_text(error)};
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

// How long the line's thread gives a cancelled write to come back before
// leaving it to the driver.
constexpr DWORD cancel_wait_ms = 20;

// Qt puts the device namespace (\\.\) only before a name spelt "COM…", and
// COM10 and above open only through it; Windows' own names ignore case.
// Checked by hand: this runs on the link's thread, where a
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

// A write handed to the driver. Its buffer and OVERLAPPED must stay where
// they are until it has ended, so one the driver does not give back when
// cancelled is left to a thread that frees it once it does.
struct Write {
    Write() : event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Write()
    {
        if (event)
            ::CloseHandle(event);
    }
    Write(const Write &) = delete;
    Write &operator=(const Write &) = delete;

    OVERLAPPED overlapped{};
    HANDLE event;
    QByteArray piece;
};

// The thread that frees a write the driver keeps needs little stack.
constexpr SIZE_T helper_stack = 64 * 1024;

DWORD WINAPI free_once_ended(void *write)
{
    const std::unique_ptr<Write> own(static_cast<Write *>(write));
    ::WaitForSingleObject(own->event, INFINITE);
    return 0;
}

// Only frees the write once the driver gives it back: it calls nothing on the port.
void leave_to_driver(std::unique_ptr<Write> write)
{
    const HANDLE thread = ::CreateThread(nullptr, helper_stack, free_once_ended, write.get(),
                                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    // Without a thread to wait for it, the write is never freed: better
    // than freed while the driver may still use it.
    static_cast<void>(write.release());
    if (thread)
        ::CloseHandle(thread);
}

} // namespace

quint32 WindowsDriver::write(Qt::HANDLE port, const char *bytes, quint32 size, OVERLAPPED *write)
{
    return ::WriteFile(port, bytes, DWORD(size), nullptr, write) ? ERROR_SUCCESS : quint32(::GetLastError());
}

quint32 WindowsDriver::write_result(Qt::HANDLE port, OVERLAPPED *write, quint32 &written)
{
    DWORD done = 0;
    const bool ok = ::GetOverlappedResult(port, write, &done, FALSE);
    written = quint32(done);
    return ok ? ERROR_SUCCESS : quint32(::GetLastError());
}

void WindowsDriver::cancel_write(Qt::HANDLE port, OVERLAPPED *write)
{
    ::CancelIoEx(port, write);
}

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

// The flush is the one wait of the line's thread that the driver may hold
// for good. From another thread, the break purges the output, which ends a
// flush in a driver that honours it, and cancels the line thread's
// synchronous I/O, which ends it in one that honours that; both only while
// the line's thread is inside the flush, when no write of its own is
// pending that a purge would cut short.
void LineBreak::arm(const QSerialPort &port)
{
    const HANDLE handle = port.handle();
    WindowsDriver *const driver = chosen_driver;
    // The line's thread, open for CancelSynchronousIo as long as the break may use it.
    const std::shared_ptr<void> thread(::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId()),
                                       [](HANDLE opened) {
                                           if (opened)
                                               ::CloseHandle(opened);
                                       });
    const std::lock_guard lock(mutex_);
    end_wait_ = [handle, driver, thread] {
        driver->purge(handle);
        if (thread)
            ::CancelSynchronousIo(thread.get());
    };
}

// One overlapped write at a time; it may still be pending when push() returns.
struct SerialLine::State {
    explicit State(const QSerialPort &port)
        : write(std::make_unique<Write>()), piece_limit(piece_size(port)), driver(chosen_driver)
    {
    }

    std::unique_ptr<Write> write;
    bool pending = false;
    qsizetype piece_limit;
    WindowsDriver *driver;
    bool queue_answered = false; // the queue query has answered on this line
    qsizetype last_held = -1;    // what the queue held at the last look of this wait, -1 before it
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
    note_driver_call("open");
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
    note_driver_call("set line");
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

QString port_key(const QString &name)
{
    return name.toUpper();
}

bool fits_system_limits(const QString &name)
{
    return name.size() < MAX_PATH;
}

SerialLine::SerialLine(QSerialPort &port)
    : port_(port), break_(std::make_shared<LineBreak>()), state_(std::make_unique<State>(port))
{
    break_->arm(port_);
}

SerialLine::~SerialLine()
{
    // Only a write left half done is dropped; whatever was handed over
    // whole still goes out when the port closes.
    if (state_->pending)
        discard_output();
    break_->disarm();
}

PushResult SerialLine::push(QByteArrayView bytes, std::chrono::milliseconds wait)
{
    note_driver_call("write");
    if (break_->interrupted()) {
        // The caller stops once its progress hook has been asked.
        ::Sleep(DWORD(std::min<std::chrono::milliseconds::rep>(wait.count(), 1)));
        return {};
    }
    const HANDLE handle = port_.handle();
    State &s = *state_;
    s.last_held = -1;
    Write &w = *s.write;
    if (!w.event)
        return {0, fault_of(ERROR_NOT_ENOUGH_MEMORY)};
    if (!s.pending) {
        // Copied, so the caller's bytes need not outlive a write that is still pending.
        w.piece = bytes.first(std::min(bytes.size(), s.piece_limit)).toByteArray();
        w.overlapped = OVERLAPPED{};
        w.overlapped.hEvent = without_completion_packet(w.event);
        ::ResetEvent(w.event);
        const quint32 started =
            s.driver->write(handle, w.piece.constData(), quint32(w.piece.size()), &w.overlapped);
        if (started != ERROR_SUCCESS && started != ERROR_IO_PENDING)
            return {0, fault_of(started)};
        s.pending = true;
    }
    const DWORD waited = ::WaitForSingleObject(w.event, wait_ms(wait));
    if (waited == WAIT_TIMEOUT)
        return {};
    if (waited != WAIT_OBJECT_0)
        return {0, fault_of(::GetLastError())};
    quint32 written = 0;
    const quint32 error = s.driver->write_result(handle, &w.overlapped, written);
    s.pending = false;
    if (error != ERROR_SUCCESS)
        return {0, fault_of(error)};
    // A driver that claims more than it was given has taken the piece.
    return {std::min(qsizetype(written), w.piece.size()), std::nullopt};
}

void SerialLine::discard_output()
{
    note_driver_call("discard");
    const HANDLE handle = port_.handle();
    State &s = *state_;
    s.driver->purge(handle);
    s.last_held = -1;
    if (!s.pending)
        return;
    s.pending = false;
    s.driver->cancel_write(handle, &s.write->overlapped);
    if (::WaitForSingleObject(s.write->event, cancel_wait_ms) == WAIT_OBJECT_0) {
        quint32 written = 0;
        s.driver->write_result(handle, &s.write->overlapped, written);
        return;
    }
    leave_to_driver(std::move(s.write));
    s.write = std::make_unique<Write>();
}

Backlog SerialLine::queued_output() const
{
    // Drivers count their queue as their makers chose, and some refuse to
    // say at all: the figure only ever feeds progress. But a query that has
    // answered on this line and now fails with an unplug's code says the
    // device has gone, which a stuck flush would never tell.
    note_driver_call("queue");
    State &s = *state_;
    const WindowsDriver::Queue queue = s.driver->output_queue(port_.handle());
    if (queue.error == 0) {
        s.queue_answered = true;
        return {qsizetype(queue.bytes), true, std::nullopt};
    }
    if (s.queue_answered && meaning_of(queue.error) == Answer::device_gone)
        return {0, false, fault_of(queue.error)};
    return {0, false, std::nullopt};
}

Settling SerialLine::wait_until_sent(std::chrono::milliseconds wait)
{
    State &s = *state_;
    const Backlog unknown{0, false, std::nullopt};
    if (break_->interrupted()) {
        ::Sleep(DWORD(std::min<std::chrono::milliseconds::rep>(wait.count(), 1)));
        return {false, unknown, std::nullopt};
    }
    // While the driver's count of what it holds falls, it is watched, and the
    // progress shows; once it reads nothing, will not say, or stands still
    // (some drivers count as their makers chose), the flush decides.
    const Backlog backlog = queued_output();
    if (backlog.fault)
        return {false, backlog, backlog.fault};
    if (backlog.bytes > 0 && (s.last_held < 0 || backlog.bytes < s.last_held)) {
        s.last_held = backlog.bytes;
        ::Sleep(wait_ms(std::min(wait, line_time(backlog.bytes, port_.baudRate()))));
        return {false, backlog, std::nullopt};
    }
    note_driver_call("drain");
    break_->enter_wait();
    const DWORD result = s.driver->flush(port_.handle());
    break_->leave_wait();
    s.last_held = -1;
    // A flush the break ended says nothing of what went out.
    if (break_->interrupted())
        return {false, unknown, std::nullopt};
    switch (meaning_of(result)) {
    case Answer::sent:
    // Every write has completed, so the driver holds every byte: a driver
    // that offers no flush is no reason to call the message lost.
    case Answer::no_flush: return {true, {0, true, std::nullopt}, std::nullopt};
    case Answer::device_gone:
    case Answer::failed: break;
    }
    return {false, unknown, fault_of(result)};
}

std::optional<LineFault> SerialLine::check_handle() const
{
    note_driver_call("check");
    DWORD flags = 0;
    if (!::GetHandleInformation(port_.handle(), &flags))
        return fault_of(::GetLastError());
    return std::nullopt;
}

} // namespace device_link::platform
