/*
 * Opens a pseudo-terminal pair and moves bytes over its master end without blocking. Both public
 * reads loop around read_once, which does the waiting in poll; one ends at a byte count or
 * deadline, the other at a spell of quiet. Once unplug has set the descriptors to -1, reads and
 * writes return at once with nothing.
 */
#include "pty_device.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

PtyDevice::PtyDevice()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error("cannot create a pseudo-terminal");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0)
        throw std::runtime_error("cannot name the pseudo-terminal");
    slave_path_ = QString::fromLocal8Bit(name);
    slave_keepalive_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyDevice::~PtyDevice()
{
    unplug();
}

void PtyDevice::unplug()
{
    if (master_ >= 0)
        ::close(master_);
    if (slave_keepalive_ >= 0)
        ::close(slave_keepalive_);
    // The destructor unplugs again; -1 keeps it from closing descriptor numbers that may have been
    // reused by then.
    master_ = slave_keepalive_ = -1;
}

qsizetype PtyDevice::read_once(QByteArray &into, std::chrono::milliseconds wait)
{
    if (master_ < 0)
        return -1;
    pollfd p{master_, POLLIN, 0};
    // poll takes a negative timeout as "wait for ever", hence the floor of 0.
    const int ready = ::poll(&p, 1, int(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)));
    // An interrupted wait counts as quiet: read_exactly tries again with the time left, while
    // read_available ends.
    if (ready <= 0)
        return ready == 0 || errno == EINTR ? 0 : -1;
    char buf[65536];
    ssize_t r;
    do
        r = ::read(master_, buf, sizeof buf);
    while (r < 0 && errno == EINTR);
    if (r > 0)
        into.append(buf, r);
    return r >= 0 || errno == EAGAIN ? qsizetype(std::max<ssize_t>(r, 0)) : -1;
}

QByteArray PtyDevice::read_exactly(qsizetype n, std::chrono::milliseconds timeout)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    QByteArray got;
    while (got.size() < n) {
        // Cut to whole milliseconds, so 0.9 ms left counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0 || read_once(got, left) < 0)
            break;
    }
    return got;
}

QByteArray PtyDevice::read_available(std::chrono::milliseconds quiet)
{
    QByteArray got;
    while (read_once(got, quiet) > 0) {}
    return got;
}

qsizetype PtyDevice::write_some(QByteArrayView bytes)
{
    if (master_ < 0 || bytes.isEmpty())
        return 0;
    ssize_t r;
    do
        r = ::write(master_, bytes.data(), size_t(bytes.size()));
    while (r < 0 && errno == EINTR);
    return r > 0 ? qsizetype(r) : 0;
}
