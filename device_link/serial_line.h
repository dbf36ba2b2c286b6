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
    std::optional<LineFault> fault; // set when the system could not say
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

    // Blocks until every byte the driver took has left the line, the
    // hardware's own buffer included. Called once queued_output() reads 0,
    // so only that last buffer, tens of bytes, is waited for.
    std::optional<LineFault> wait_until_sent();

    // A fault when the handle has gone from under the port.
    std::optional<LineFault> check_handle() const;

private:
    QSerialPort &port_;
    struct State; // whatever the system needs to keep between calls
    std::unique_ptr<State> state_;
};

} // namespace device_link::platform
