#include "pty_device.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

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
    master_ = slave_keepalive_ = -1;
}

QByteArray PtyDevice::read_exactly(qsizetype n, std::chrono::milliseconds timeout)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    QByteArray got;
    char buf[65536];
    while (got.size() < n && master_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0)
            continue;
        const ssize_t r = ::read(master_, buf, sizeof buf);
        if (r > 0)
            got.append(buf, r);
        else if (r < 0 && errno != EAGAIN && errno != EINTR)
            break;
    }
    return got;
}

QByteArray PtyDevice::read_available(std::chrono::milliseconds quiet)
{
    QByteArray got;
    char buf[65536];
    while (master_ >= 0) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, int(quiet.count())) <= 0)
            break;
        const ssize_t r = ::read(master_, buf, sizeof buf);
        if (r > 0)
            got.append(buf, r);
        else if (r < 0 && errno != EAGAIN && errno != EINTR)
            break;
    }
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
