#pragma once

// The one place where the device link meets the operating system. It reports
// facts (what failed, in the system's own words); the operator's wording is
// made above it, in portable code. serial_line_posix.cpp and
// serial_line_windows.cpp implement the line, port_list_posix.cpp and
// port_list_windows.cpp the list of ports, each for its system; what the
// Windows line asks of its driver is windows_driver.h, for tests to model.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QSerialPort;

namespace device_link::platform {

// Why the line failed, in the system's own words.
struct LineFault {
    enum class Kind {
        failed,      // the system refused, or answered what does not mean sent
        device_gone, // unplugged or switched off
    };
    Kind kind;
    QString system; // empty where the system said nothing
};

// Why a port would not open: the kind decides what the operator is told.
struct OpenFault {
    enum class Kind { not_found, busy, no_permission, other };
    Kind kind;
    QString system;
};

// A line setting the port refused once open.
struct SettingFault {
    // The baud rate, or the rest: 8 data bits, no parity, one stop bit, no flow control.
    enum class Setting { baud_rate, framing };
    Setting setting;
    QString system;
};

struct PushResult {
    qsizetype taken = 0;            // bytes the driver took
    std::optional<LineFault> fault; // set when the line has failed
};

struct Backlog {
    qsizetype bytes = 0;            // taken by the driver, not yet on the line
    bool known = true;              // false where the driver would not say; bytes is 0 then
    std::optional<LineFault> fault; // set when the line has failed
};

struct Settling {
    bool sent = false;              // every byte the driver took has left the computer
    Backlog backlog;                // what is still on its way, for progress only
    std::optional<LineFault> fault; // set when the line has failed
};

// The ports present now, named as the operator knows them.
QStringList port_names();

// Opens `port` to be written to; whatever the device sends stays in the
// system and is never read into this process, however much it talks.
// May take seconds, or never return: callers run it on a thread of their own.
std::optional<OpenFault> open_for_writing(QSerialPort &port);

// Sets the port just opened to `baud_rate`, 8 data bits, no parity, one stop
// bit and no flow control; on a refusal, says which of them was refused.
std::optional<SettingFault> set_line(QSerialPort &port, qint32 baud_rate);

#ifdef Q_OS_LINUX
// The serial ports among the tty devices of `class_dir` (normally
// /sys/class/tty) as device paths, in udev's order; nothing when the
// directory cannot be read.
std::optional<QStringList> tty_port_names(const QString &class_dir);
#endif

// How the system names its serial ports, for telling the operator what to fill in.
enum class PortNaming { device_path, com_port };
PortNaming port_naming();

// A port's name as the system compares names: every spelling of one port
// has the same key (Windows ignores case).
QString port_key(const QString &name);

// False for a name the system could never open as a port, such as one too
// long for its paths; asked before opening, which would fail obscurely.
bool fits_system_limits(const QString &name);

// Tells a test of every call on a port's driver as it is made, on the thread
// that makes it, so that which thread calls the driver can be checked;
// nullptr stops it. The calls are named by what they ask: "open", "set line",
// "write", "discard", "queue", "drain", "check", "close", and "interrupt",
// the one call made from another thread than the line's.
using DriverCallWatcher = void (*)(const char *call);
void watch_driver_calls(DriverCallWatcher watcher);
void note_driver_call(const char *call);

// Ends, from any thread, the waits of a line that its own thread is in: a
// drain or flush the driver holds returns where the driver lets it, dropping
// what it still holds unsent (Linux: tcflush and a signal that interrupts
// tcdrain; Windows: PurgeComm and CancelSynchronousIo). The line then reports
// nothing sent, and takes nothing, until it is cleared.
class LineBreak {
public:
    // The line's thread, while `port` is open: interrupt() reaches its
    // wait. The one part each system implements.
    void arm(const QSerialPort &port);
    // The line's thread, before the handle closes: interrupt() no longer touches it.
    void disarm();
    // Any thread. The system is called only while the line's thread waits
    // in the driver, where it writes nothing: dropping what is queued then
    // cannot leave a gap in a message. Repeated by callers until the line's
    // thread answers, as one may come just before the wait begins.
    void interrupt();
    bool interrupted() const { return interrupted_; }
    void clear() { interrupted_ = false; }

    // The line's thread, around a wait the driver may hold.
    void enter_wait();
    void leave_wait();

private:
    std::mutex mutex_;               // held while the system is called from another thread
    std::function<void()> end_wait_; // the system's calls, set while armed
    bool waiting_ = false;
    std::atomic<bool> interrupted_{false};
};

// The system's handle under an open QSerialPort, written directly: nothing
// is queued in Qt's buffer for Qt to retry, and fail on, after an unplug.
class SerialLine {
public:
    explicit SerialLine(QSerialPort &port);
    ~SerialLine();
    SerialLine(const SerialLine &) = delete;
    SerialLine &operator=(const SerialLine &) = delete;

    // Hands bytes to the driver, waiting at most `wait` for it to take any.
    // After a push that took nothing, the caller offers the same bytes again:
    // it only ever moves on by what was taken.
    PushResult push(QByteArrayView bytes, std::chrono::milliseconds wait);

    // Drops what the driver still holds unsent, including a pending write.
    // On Windows it waits at most 20 ms for a write's cancel; a write the
    // driver keeps longer is left to it, and freed once it comes back.
    void discard_output();

    // Bytes taken by the driver that have not reached the line yet.
    Backlog queued_output() const;

    // Waits for the system to say that every byte the driver took has been
    // sent, and says whether it has: at most about `wait` while the driver's
    // queue still falls, then in the driver's last wait (tcdrain, the flush),
    // which only the driver, or the line's break, ends. Called again until
    // it has. What "sent" rests on:
    //  - Linux: the kernel's queue (TIOCOUTQ) is empty and tcdrain() has
    //    returned, which a UART's driver answers once its transmitter is empty.
    //  - Windows: every write has completed and FlushFileBuffers has returned
    //    success; serial.sys answers once its queue has gone to the UART.
    //    Drivers without a flush (ERROR_INVALID_FUNCTION, ERROR_NOT_SUPPORTED)
    //    say only that every write completed, that is that the driver holds
    //    every byte. Any other answer is a failure.
    // On a USB adapter, on either system, this covers what the computer holds:
    // the adapter's own FIFO and its UART lie beyond any answer, and a few
    // hundred bytes may still be on their way in it.
    Settling wait_until_sent(std::chrono::milliseconds wait);

    // A fault when the handle has gone from under the port.
    std::optional<LineFault> check_handle() const;

    // How another thread ends this line's waits.
    const std::shared_ptr<LineBreak> &line_break() const { return break_; }

private:
    QSerialPort &port_;
    std::shared_ptr<LineBreak> break_;
    struct State; // whatever the system needs to keep between calls
    std::unique_ptr<State> state_;
};

} // namespace device_link::platform
