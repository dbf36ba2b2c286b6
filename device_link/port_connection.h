#pragma once

#include "link_failure.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <chrono>
#include <memory>

class QSerialPort;

namespace device_link {

namespace platform {
class LineBreak;
class SerialLine;
struct LineFault;
} // namespace platform

// The port could not be opened, written to or closed.
class PortError : public LinkFailure {
public:
    using LinkFailure::LinkFailure;
};

// The baud rate is not a whole number, or the port refused a line setting.
class PortSettingError : public LinkFailure {
public:
    using LinkFailure::LinkFailure;
};

// The port stopped taking bytes before the whole message was written.
class PortWriteTimeout : public LinkFailure {
public:
    using LinkFailure::LinkFailure;
};

// The write was stopped by its progress hook; what was still queued has been
// dropped. (A close whose hook says stop drops the rest and closes all the same.)
class PortWriteCancelled : public LinkFailure {
public:
    using LinkFailure::LinkFailure;
};

// Told how a long write, or the wait for the queue to empty before closing,
// is going. It is called from the writing thread between short waits.
class WriteProgress {
public:
    virtual ~WriteProgress() = default;

    // `done` of `total` bytes have left the computer. False stops the write
    // or the wait, and whatever is still queued is dropped.
    virtual bool proceed(qsizetype done, qsizetype total) = 0;
};

// Names of the serial ports present now, enumerated afresh on every call.
QStringList list_port_names();

// Optional sign and Unicode decimal digits, single '_' between digits,
// white space around. Throws PortSettingError.
qint32 parse_baud_rate(QStringView text);

// One open serial port, written to and never read.
class PortConnection {
public:
    // How long a write may go without the line making progress (bytes taken
    // by the system, or bytes leaving its queue) before it gives up.
    static constexpr std::chrono::milliseconds default_stall_timeout{30'000};
    // The longest a write waits without looking at the line again, and the
    // pace at which it calls its progress hook.
    static constexpr std::chrono::milliseconds progress_interval{20};

    // Opens the port, which the system may take seconds over, or never
    // finish: a thread that must not wait opens through PortLink, which also
    // keeps every later call on the thread that opened. Throws PortError or
    // PortSettingError.
    PortConnection(const QString &port_name, qint32 baud_rate,
                   std::chrono::milliseconds stall_timeout = default_stall_timeout);
    ~PortConnection();
    PortConnection(const PortConnection &) = delete;
    PortConnection &operator=(const PortConnection &) = delete;

    const QString &port_name() const noexcept { return port_name_; }
    qint32 baud_rate() const noexcept { return baud_rate_; }

    // True from the opening until close() has run.
    bool is_open() const noexcept { return open_; }

    // Returns once every byte has left the computer: taken by the system,
    // gone from its queue and sent by the hardware. Throws PortWriteTimeout,
    // PortWriteCancelled (when `progress` says stop) or PortError; the bytes
    // still queued are dropped then, so the next message starts clean.
    void write(const QByteArray &bytes, WriteProgress *progress = nullptr);

    // Waits until anything the system still queues has gone out on the line,
    // so that restoring the port's previous line settings cannot garble it,
    // then closes. The wait gives up, dropping the rest, when nothing leaves
    // the queue for the stall time-out or when `progress` says stop. Throws
    // PortError, also when the device goes while bytes are still queued.
    void close(WriteProgress *progress = nullptr);

    // How another thread ends a write or close of this connection's that
    // the driver holds (see platform::LineBreak); nothing once closed.
    std::shared_ptr<platform::LineBreak> line_break() const;

private:
    // Remembers why the line failed (`why`, in the operator's words),
    // releases it and reports it.
    [[noreturn]] void give_up_line(const QString &why);
    // The operator's words for a send the line failed.
    QString send_failed(const platform::LineFault &fault) const;

    QString port_name_;
    qint32 baud_rate_;
    std::chrono::milliseconds stall_timeout_;
    bool open_ = false;
    std::unique_ptr<QSerialPort> port_;
    std::unique_ptr<platform::SerialLine> line_;
    QString broken_; // set once the line has failed; later writes report it again
};

} // namespace device_link
