#include "port_link.h"

#include "port_messages.h"
#include "serial_line.h"

#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace device_link {

namespace {

using clock = std::chrono::steady_clock;

// The link threads of the process, and the ports they hold: a port stays
// held from the start of its opening until its thread has closed it, also
// when the link that started it has gone.
struct Threads {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
    QStringList held_ports;
};

Threads &threads()
{
    // Never destroyed: a thread the driver holds may still come to it while the process ends.
    static Threads *const all = new Threads;
    return *all;
}

using platform::port_key;

bool hold_port(const QString &name)
{
    Threads &all = threads();
    const std::lock_guard lock(all.mutex);
    if (all.held_ports.contains(port_key(name)))
        return false;
    all.held_ports.append(port_key(name));
    return true;
}

void let_port_go(const QString &name)
{
    Threads &all = threads();
    const std::lock_guard lock(all.mutex);
    all.held_ports.removeOne(port_key(name));
}

} // namespace

// What the window's side and the link's thread share. The connection is
// the link thread's alone; the rest is guarded or atomic.
struct PortLink::Shared {
    enum class Stop { none, cancel, stall };

    std::chrono::milliseconds stall_timeout;
    Open open;

    std::mutex mutex;             // guards receiver and line_break
    PortLink *receiver = nullptr; // null once the link has gone
    std::shared_ptr<platform::LineBreak> line_break;
    std::atomic<Stop> stop{Stop::none};
    std::atomic<clock::rep> heard_at{clock::now().time_since_epoch().count()};

    // The link thread's.
    std::unique_ptr<PortConnection> connection;
    QString held; // the port this link holds, once its opening has begun

    void heard() { heard_at = clock::now().time_since_epoch().count(); }
    clock::duration since_heard() const
    {
        return clock::now() - clock::time_point(clock::duration(heard_at));
    }

    void interrupt()
    {
        std::shared_ptr<platform::LineBreak> line;
        {
            const std::lock_guard lock(mutex);
            line = line_break;
        }
        if (line)
            line->interrupt();
    }

    // On the link's thread: tells the link, if it is still there.
    template <class Call> void tell(Call call)
    {
        const std::lock_guard lock(mutex);
        if (receiver)
            QMetaObject::invokeMethod(
                receiver, [link = receiver, call = std::move(call)] { call(link); }, Qt::QueuedConnection);
    }

    // On the link's thread: closes whatever is open, dropping what is queued.
    void release()
    {
        {
            const std::lock_guard lock(mutex);
            line_break.reset();
        }
        if (connection) {
            struct AtOnce : WriteProgress {
                bool proceed(qsizetype, qsizetype) override { return false; }
            } at_once;
            try {
                connection->close(&at_once);
            } catch (const LinkFailure &) {
                // Nobody is told any more.
            }
        }
        connection.reset();
        if (!held.isEmpty())
            let_port_go(std::exchange(held, QString()));
    }
};

namespace {

// The link thread's progress hook: reports to the window's side and stops
// when that side asked to.
class LinkProgress : public WriteProgress {
public:
    explicit LinkProgress(PortLink::Shared &shared) : shared_(shared) {}

    bool proceed(qsizetype done, qsizetype total) override
    {
        shared_.heard();
        if (done != done_ || total != total_) {
            done_ = done;
            total_ = total;
            shared_.tell([done, total](PortLink *link) { emit link->progress(done, total); });
        }
        return shared_.stop == PortLink::Shared::Stop::none;
    }

private:
    PortLink::Shared &shared_;
    qsizetype done_ = -1;
    qsizetype total_ = -1;
};

LinkOutcome outcome_of(const LinkFailure &failure, LinkOutcome::Kind kind)
{
    return {kind, failure.description()};
}

} // namespace

PortLink::PortLink(std::chrono::milliseconds stall_timeout, Open open) : shared_(std::make_shared<Shared>())
{
    qRegisterMetaType<LinkOutcome>();
    shared_->stall_timeout = stall_timeout;
    shared_->open = open ? std::move(open) : Open(open_connection);
    shared_->receiver = this;
    watchdog_.setInterval(watch_interval);
    connect(&watchdog_, &QTimer::timeout, this, &PortLink::watch);
}

PortLink::~PortLink()
{
    let_go();
}

void PortLink::let_go()
{
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->receiver = nullptr;
    }
    watchdog_.stop();
    if (std::exchange(let_go_, true) || !thread_)
        return;
    if (busy()) {
        shared_->stop = Shared::Stop::cancel;
        shared_->interrupt();
    }
    // Closed on its own thread, which then ends; one the driver holds ends
    // once the driver lets go, and frees itself.
    QMetaObject::invokeMethod(
        context_,
        [shared = shared_] {
            shared->stop = Shared::Stop::cancel;
            shared->release();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
}

std::unique_ptr<PortConnection> PortLink::open_connection(const QString &port_name, qint32 baud_rate,
                                                          std::chrono::milliseconds stall_timeout)
{
    return std::make_unique<PortConnection>(port_name, baud_rate, stall_timeout);
}

int PortLink::threads_running()
{
    Threads &all = threads();
    const std::lock_guard lock(all.mutex);
    return all.running;
}

bool PortLink::threads_end_within(std::chrono::milliseconds wait)
{
    Threads &all = threads();
    std::unique_lock lock(all.mutex);
    return all.ended.wait_for(lock, wait, [&] { return all.running == 0; });
}

void PortLink::open(const QString &port_name, qint32 baud_rate)
{
    port_name_ = port_name;
    baud_rate_ = baud_rate;
    start(Request::open, [shared = shared_, port_name, baud_rate] {
        // An earlier link's thread that the driver still holds keeps the
        // port: Windows would call it busy, as if another program had it.
        if (!hold_port(port_name))
            return LinkOutcome{LinkOutcome::Kind::port_error, says::held_by_earlier_send(port_name)};
        shared->held = port_name;
        try {
            shared->connection = shared->open(port_name, baud_rate, shared->stall_timeout);
        } catch (const PortSettingError &e) {
            shared->release();
            return outcome_of(e, LinkOutcome::Kind::setting_error);
        } catch (const LinkFailure &e) {
            shared->release();
            return outcome_of(e, LinkOutcome::Kind::port_error);
        } catch (const std::exception &e) {
            // Nothing may end the link's thread: the window waits for its answer.
            shared->release();
            return LinkOutcome{LinkOutcome::Kind::port_error,
                               says::cannot_open(port_name, QString::fromLocal8Bit(e.what()))};
        }
        const std::lock_guard lock(shared->mutex);
        shared->line_break = shared->connection->line_break();
        return LinkOutcome{};
    });
}

void PortLink::send(const QByteArray &bytes)
{
    send([bytes] { return bytes; });
}

void PortLink::send(std::function<QByteArray()> encode)
{
    start(Request::send, [shared = shared_, encode = std::move(encode)] {
        LinkProgress progress(*shared);
        QByteArray bytes;
        try {
            bytes = encode();
        } catch (const LinkFailure &e) {
            return outcome_of(e, LinkOutcome::Kind::encode_error);
        }
        try {
            shared->connection->write(bytes, &progress);
        } catch (const PortWriteCancelled &e) {
            // The link's own stall time-out ends a wait the driver held.
            if (shared->stop == Shared::Stop::stall)
                return LinkOutcome{LinkOutcome::Kind::write_timeout,
                                   says::write_stalled(shared->stall_timeout)};
            return outcome_of(e, LinkOutcome::Kind::write_cancelled);
        } catch (const PortWriteTimeout &e) {
            return outcome_of(e, LinkOutcome::Kind::write_timeout);
        } catch (const LinkFailure &e) {
            return outcome_of(e, LinkOutcome::Kind::port_error);
        } catch (const std::exception &e) {
            return LinkOutcome{LinkOutcome::Kind::port_error,
                               says::write_failed(shared->held, QString::fromLocal8Bit(e.what()))};
        }
        return LinkOutcome{};
    });
}

void PortLink::close()
{
    start(Request::close, [shared = shared_] {
        LinkProgress progress(*shared);
        LinkOutcome outcome;
        try {
            shared->connection->close(&progress);
        } catch (const LinkFailure &e) {
            outcome = outcome_of(e, LinkOutcome::Kind::port_error);
        } catch (const std::exception &e) {
            outcome = {LinkOutcome::Kind::port_error,
                       says::close_failed(shared->held, QString::fromLocal8Bit(e.what()))};
        }
        shared->release();
        return outcome;
    });
}

void PortLink::cancel()
{
    if (request_ != Request::send && request_ != Request::close)
        return;
    Shared::Stop none = Shared::Stop::none;
    shared_->stop.compare_exchange_strong(none, Shared::Stop::cancel);
    watch();
}

void PortLink::start(Request request, std::function<LinkOutcome()> job)
{
    Q_ASSERT(request_ == Request::none);
    if (let_go_)
        return;
    request_ = request;
    // A link that gave up on its thread, or whose port is not open, answers
    // at once, but never inside the caller.
    QString refused = stuck_;
    if (refused.isEmpty() && request != Request::open && !open_)
        refused = says::not_open(port_name_);
    if (!refused.isEmpty()) {
        const LinkOutcome outcome{request == Request::close && stuck_.isEmpty()
                                      ? LinkOutcome::Kind::done
                                      : LinkOutcome::Kind::port_error,
                                  refused};
        QMetaObject::invokeMethod(
            this, [this, request, outcome] { end(request, outcome); }, Qt::QueuedConnection);
        return;
    }
    if (!thread_) {
        // Started on the first request, so that a window without a port costs no thread.
        thread_ = new QThread;
        thread_->setObjectName(QStringLiteral("port link"));
        context_ = new QObject;
        context_->moveToThread(thread_);
        connect(thread_, &QThread::finished, context_, &QObject::deleteLater);
        connect(thread_, &QThread::finished, thread_, &QObject::deleteLater);
        connect(
            thread_, &QThread::finished, thread_,
            [] {
                Threads &all = threads();
                const std::lock_guard lock(all.mutex);
                --all.running;
                all.ended.notify_all();
            },
            Qt::DirectConnection);
        {
            Threads &all = threads();
            const std::lock_guard lock(all.mutex);
            ++all.running;
        }
        thread_->start();
    }
    shared_->stop = Shared::Stop::none;
    shared_->heard();
    stop_asked_.invalidate();
    if (request != Request::open)
        watchdog_.start();
    QMetaObject::invokeMethod(
        context_,
        [shared = shared_, request, job = std::move(job)] {
            shared->heard();
            if (shared->line_break)
                shared->line_break->clear();
            const LinkOutcome outcome = job();
            shared->tell([request, outcome](PortLink *link) { link->end(request, outcome); });
        },
        Qt::QueuedConnection);
}

void PortLink::end(Request request, const LinkOutcome &outcome)
{
    if (request_ != request)
        return; // the link gave up on this request already
    watchdog_.stop();
    request_ = Request::none;
    if (request == Request::open)
        open_ = outcome.done();
    if (request == Request::close)
        open_ = false;
    emit finished(outcome);
}

void PortLink::watch()
{
    if (request_ != Request::send && request_ != Request::close)
        return;
    // The link's thread reports between its short waits; one that has not
    // come back for the stall time-out is held in the driver.
    Shared::Stop none = Shared::Stop::none;
    if (shared_->since_heard() >= shared_->stall_timeout)
        shared_->stop.compare_exchange_strong(none, Shared::Stop::stall);
    if (shared_->stop == Shared::Stop::none)
        return;
    if (!stop_asked_.isValid())
        stop_asked_.start();
    else if (stop_asked_.elapsed() >= stuck_grace.count())
        return give_up_on_thread();
    shared_->interrupt();
}

void PortLink::give_up_on_thread()
{
    // The thread is left to end once the driver lets go; its port stays
    // held until then, and its late answer reaches nobody.
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->receiver = nullptr;
    }
    stuck_ = says::driver_holds_send(port_name_);
    end(request_, LinkOutcome{LinkOutcome::Kind::port_error, stuck_});
}

} // namespace device_link
