#include "pty_line.h"

#include "line_settings.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

using namespace std::chrono_literals;

PtyLine::PtyLine() : reader_([this] { read_loop(); }) {}

PtyLine::~PtyLine()
{
    quit_ = true;
    reader_.join();
}

void PtyLine::read_loop()
{
    constexpr auto tick = 10ms;
    char buffer[65536];
    while (!quit_) {
        pollfd ready{-1, POLLIN, 0};
        {
            const std::lock_guard lock(mutex_);
            // Only a reader at full speed waits on the master; a paced one
            // looks once a slice.
            if (!unplugged_ && paced_.at_full_speed())
                ready.fd = pty_.master_fd();
            polling_ = ready.fd >= 0;
        }
        if (ready.fd < 0) {
            std::this_thread::sleep_for(PacedReader::slice);
            // Read and kept under the lock, so held() never misses bytes in
            // between, and at the pace set last, so a stall() or pace() that
            // has returned holds for every read after it.
            const std::lock_guard lock(mutex_);
            const size_t allowed = unplugged_ ? 0 : paced_.allowance();
            if (allowed > 0) {
                const ssize_t n = ::read(pty_.master_fd(), buffer, std::min(allowed, sizeof buffer));
                paced_.took(n > 0 ? size_t(n) : 0);
                if (n > 0) {
                    received_.append(buffer, n);
                    arrived_.notify_all();
                }
            }
            continue;
        }
        const int polled = ::poll(&ready, 1, int(tick.count()));
        {
            const std::lock_guard lock(mutex_);
            polling_ = false;
        }
        arrived_.notify_all();
        if (polled <= 0 || (ready.revents & POLLIN) == 0)
            continue;
        const std::lock_guard lock(mutex_);
        if (unplugged_ || !paced_.at_full_speed())
            continue;
        const ssize_t n = ::read(ready.fd, buffer, sizeof buffer);
        if (n > 0) {
            received_.append(buffer, n);
            arrived_.notify_all();
        }
    }
}

void PtyLine::stall()
{
    // Under the lock, so a read under way ends first and the next one keeps to it.
    const std::lock_guard lock(mutex_);
    paced_.stall();
}

void PtyLine::resume()
{
    const std::lock_guard lock(mutex_);
    paced_.resume();
}

void PtyLine::pace(int bytes_per_second)
{
    const std::lock_guard lock(mutex_);
    paced_.pace(static_cast<unsigned long>(std::max(0, bytes_per_second)));
}

QByteArray PtyLine::read_exactly(qsizetype n, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return received_.size() - read_to_ >= n; });
    QByteArray got = received_.mid(read_to_, n);
    read_to_ += got.size();
    return got;
}

QByteArray PtyLine::read_available(std::chrono::milliseconds quiet)
{
    std::unique_lock lock(mutex_);
    for (qsizetype size = -1; size != received_.size();) {
        size = received_.size();
        arrived_.wait_for(lock, quiet, [&] { return received_.size() != size; });
    }
    QByteArray got = received_.mid(read_to_);
    read_to_ = received_.size();
    return got;
}

qint64 PtyLine::held()
{
    const std::lock_guard lock(mutex_);
    int unread = 0;
    if (!unplugged_)
        ::ioctl(pty_.master_fd(), FIONREAD, &unread);
    return received_.size() + unread;
}

void PtyLine::talk()
{
    const QByteArray chatter(4096, 'L');
    for (int round = 0; round < 64 && pty_.write_some(chatter) > 0; ++round) {}
}

void PtyLine::unplug()
{
    std::unique_lock lock(mutex_);
    unplugged_ = true;
    // A descriptor closed while another thread polls it stays open until the
    // poll returns: the device would not be gone yet.
    arrived_.wait(lock, [&] { return !polling_; });
    pty_.unplug();
}

QString PtyLine::line_settings()
{
    // A pseudo-terminal's master reads and sets the slave's settings.
    termios line{};
    if (::tcgetattr(pty_.master_fd(), &line) != 0)
        throw std::runtime_error("cannot read the pseudo-terminal's line settings");
    return QString::fromStdString(line_settings_of(line));
}
