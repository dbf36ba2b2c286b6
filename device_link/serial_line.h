#pragma once

// The one place where the device link meets the operating system. It reports
// facts (what failed, in the system's own words); the operator's wording is
// made above it, in portable code. serial_line_posix.cpp and
// serial_line_windows.cpp implement the line, port_list_posix.cpp and
// port_list_windows.cpp the list of ports, each for its system.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

class QSerialPort;

namespace device_link::platform {

// Why the line failed, in the system's own words.
struct LineFault {
    bool device_gone; // unplugged or switched off, as opposed to any other failure
    QString system;
};

// Why a port would not open: the kind decides what the operator is told.
struct OpenFault {
    enum class Kind { not_found, busy, no_permission, other };
    Kind kind;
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
std::optional<OpenFault> open_for_writing(QSerialPort &port);

#ifdef Q_OS_LINUX
// The serial ports among the tty devices of `class_dir` (normally
// /sys/class/tty) as device paths, in udev's order; nothing when the
// directory cannot be read.
std::optional<QStringList> tty_port_names(const QString &class_dir);
#endif

// How the system names its serial ports, for telling the operator what to fill in.
enum class PortNaming { device_path, com_port };
PortNaming port_naming();

// False for a name the system could never open as a port, such as one too
// long for its paths; asked before opening, which would fail obscurely.
bool fits_system_limits(const QString &name);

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
    void discard_output();

    // Bytes taken by the driver that have not reached the line yet.
    Backlog queued_output() const;

    // Waits at most about `wait` for every byte the driver took to leave the
    // line, the hardware's own buffer included, and says whether they have.
    // Called again until they have; discard_output() ends the wait.
    Settling wait_until_sent(std::chrono::milliseconds wait);

    // A fault when the handle has gone from under the port.
    std::optional<LineFault> check_handle() const;

private:
    QSerialPort &port_;
    struct State; // whatever the system needs to keep between calls
    std::unique_ptr<State> state_;
};

#ifdef Q_OS_WIN
// What the Windows line asks of its driver where Windows' serial drivers
// answer as their makers chose: how much output is queued, and the flush that
// waits for it. Wine's emulation shows only one set of answers, so a test
// puts its own in place of these (errors are Win32 codes, 0 for none).
class WindowsDriver {
public:
    struct Queue {
        quint32 error = 0; // ClearCommError failed with this
        quint32 bytes = 0; // its cbOutQue otherwise
    };

    virtual ~WindowsDriver() = default;
    // ClearCommError.
    virtual Queue output_queue(Qt::HANDLE port);
    // FlushFileBuffers; blocks, on a thread of its own, until the driver has
    // sent everything or purge() is called.
    virtual quint32 flush(Qt::HANDLE port);
    // PurgeComm of the output: drops what is queued and ends a flush.
    virtual void purge(Qt::HANDLE port);
};

// The driver that lines opened from now on ask; nullptr is the system's own.
void use_windows_driver(WindowsDriver *driver);
#endif

// Before the QApplication exists, on Windows: holds the mark by which the
// installers see Kelvaro running from any folder, in any session
// (packaging/windows/install_checks.c looks for it), for as long as the
// process lives; and keeps Qt to the plugins shipped beside the program,
// whatever QT_PLUGIN_PATH or QT_QPA_PLATFORM_PLUGIN_PATH the system sets.
// Nothing elsewhere.
#ifdef Q_OS_WIN
void prepare_process();
#else
inline void prepare_process() {}
#endif

} // namespace device_link::platform
