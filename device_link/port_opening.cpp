#include "port_opening.h"

#include "port_messages.h"

#include <QThread>

#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace device_link {

namespace {

constinit std::atomic<int> threads_running{0};

} // namespace

struct PortOpening::Job {
    explicit Job(QThread *owner) : owner(owner) {}

    QThread *const owner; // where the connection is used once open
    std::mutex mutex;     // guards the rest
    bool ended = false;
    bool abandoned = false;
    std::unique_ptr<PortConnection> connection;
    std::exception_ptr failure;
};

PortOpening::PortOpening(const QString &port_name, qint32 baud_rate, std::chrono::milliseconds stall_timeout)
    : PortOpening(port_name, [port_name, baud_rate, stall_timeout] {
          return std::make_unique<PortConnection>(port_name, baud_rate, stall_timeout);
      })
{
}

PortOpening::PortOpening(const QString &port_name, Open open)
    : job_(std::make_shared<Job>(QThread::currentThread()))
{
    ++threads_running;
    try {
        std::thread(run, job_, std::move(open)).detach();
    } catch (const std::system_error &e) {
        --threads_running;
        job_->failure = std::make_exception_ptr(
            PortError(says::no_thread_to_open(port_name, QString::fromLocal8Bit(e.what()))));
        job_->ended = true;
    }
}

PortOpening::~PortOpening()
{
    std::unique_ptr<PortConnection> opened;
    {
        const std::lock_guard lock(job_->mutex);
        job_->abandoned = true;
        opened = std::move(job_->connection);
    }
    // Closed outside the lock, on the thread it was handed to: this one.
    opened.reset();
}

bool PortOpening::ended() const
{
    const std::lock_guard lock(job_->mutex);
    return job_->ended;
}

std::unique_ptr<PortConnection> PortOpening::take()
{
    const std::lock_guard lock(job_->mutex);
    if (job_->failure)
        std::rethrow_exception(std::exchange(job_->failure, nullptr));
    return std::move(job_->connection);
}

int PortOpening::unfinished()
{
    return threads_running;
}

void PortOpening::run(std::shared_ptr<Job> job, Open open)
{
    std::unique_ptr<PortConnection> connection;
    std::exception_ptr failure;
    try {
        connection = open();
    } catch (...) {
        failure = std::current_exception();
    }
    {
        const std::lock_guard lock(job->mutex);
        if (!job->abandoned) {
            // Qt's port, and the notifiers it made for it, answer to the
            // thread that made them: handed over whole, before anyone may
            // take the connection.
            if (connection)
                connection->hand_to(job->owner);
            job->connection = std::move(connection);
            job->failure = std::move(failure);
            job->ended = true;
        }
    }
    // Left only when abandoned: nobody takes it, so it closes here, on the
    // thread whose it still is.
    connection.reset();
    failure = nullptr;
    open = nullptr;
    job.reset();
    --threads_running;
}

} // namespace device_link
