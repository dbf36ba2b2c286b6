#pragma once

#include "port_connection.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class QThread;

namespace device_link {

// How a request to the link ended, in the kinds PortConnection throws.
struct LinkOutcome {
    enum class Kind { done, port_error, setting_error, write_timeout, write_cancelled, encode_error };
    Kind kind = Kind::done;
    QString description; // the operator's words, when not done

    bool done() const { return kind == Kind::done; }
};

// One serial port on a thread of its own, from opening to closing: the
// port is opened, set, written, drained and closed there, and nowhere else,
// so a driver that takes its time holds only that thread. The thread that
// makes the link (the window's) asks with open(), send() and close(), which
// return at once, and learns how each ended from finished(); it never calls
// the driver, but for cancel(), which ends a wait the driver holds with the
// calls each system makes safe across threads.
class PortLink : public QObject {
    Q_OBJECT

public:
    // What the link's thread runs to open: PortConnection's constructor,
    // unless a test puts its own in.
    using Open =
        std::function<std::unique_ptr<PortConnection>(const QString &, qint32, std::chrono::milliseconds)>;
    // PortConnection's constructor, the opening the link runs by default.
    static std::unique_ptr<PortConnection> open_connection(const QString &port_name, qint32 baud_rate,
                                                           std::chrono::milliseconds stall_timeout);

    // How long a cancelled send, or one the stall time-out ended, may keep
    // the link's thread in the driver before the link gives up on it.
    static constexpr std::chrono::milliseconds stuck_grace{1'000};
    // How often the link looks whether its thread still makes progress, and
    // repeats the calls that end a wait the driver holds.
    static constexpr std::chrono::milliseconds watch_interval{20};

    explicit PortLink(std::chrono::milliseconds stall_timeout = PortConnection::default_stall_timeout,
                      Open open = {});
    // Lets go of the link, if not done already.
    ~PortLink() override;
    PortLink(const PortLink &) = delete;
    PortLink &operator=(const PortLink &) = delete;

    // One request at a time: each ends with finished().
    void open(const QString &port_name, qint32 baud_rate);
    void send(const QByteArray &bytes);
    // Sends what `encode` makes, run on the link's thread: a long text is
    // encoded there, not on the asking thread. An EncodeFailure ends the
    // request before anything is written.
    void send(std::function<QByteArray()> encode);
    // Waits for what is still queued to go out, then closes.
    void close();
    // Ends the send or the wait before closing now under way, as its
    // progress hook saying stop would; what is still queued is dropped.
    void cancel();

    // The port closes on its thread, dropping what is still queued, and the
    // thread ends; a thread the driver holds is left to end by itself.
    // Nothing is reported any more, and the link takes no more requests.
    void let_go();

    // True from a successful opening until a close has ended.
    bool is_open() const { return open_; }
    bool busy() const { return request_ != Request::none; }
    const QString &port_name() const { return port_name_; }
    qint32 baud_rate() const { return baud_rate_; }

    // Link threads that have not ended yet, left ones among them.
    static int threads_running();
    // Waits at most `wait` for every link thread to end; false when one has not.
    static bool threads_end_within(std::chrono::milliseconds wait);

    // What the link's two sides share (port_link.cpp).
    struct Shared;

signals:
    // `done` of `total` bytes have left the computer, during a send or the wait before closing.
    void progress(qsizetype done, qsizetype total);
    void finished(const device_link::LinkOutcome &outcome);

private:
    enum class Request { none, open, send, close };

    void start(Request request, std::function<LinkOutcome()> job);
    void end(Request request, const LinkOutcome &outcome);
    void watch();
    void give_up_on_thread();

    std::shared_ptr<Shared> shared_;
    QThread *thread_ = nullptr;
    QObject *context_ = nullptr; // lives on the link's thread: jobs are queued to it
    QTimer watchdog_;
    QElapsedTimer stop_asked_; // since the link first asked its thread to stop
    Request request_ = Request::none;
    bool open_ = false;
    QString port_name_;
    qint32 baud_rate_ = 0;
    QString stuck_; // set once the link gave up on its thread: every later request ends with it
    bool let_go_ = false;
};

} // namespace device_link

Q_DECLARE_METATYPE(device_link::LinkOutcome)
