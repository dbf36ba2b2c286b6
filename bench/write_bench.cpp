// A 1 MiB free-text message built and written to a pseudo-terminal through
// the product, against plain write(2) of the same bytes to the same kind of
// pseudo-terminal. A reader thread takes everything on the master side.
#include "device_messages.h"
#include "mixed_text.h"
#include "port_connection.h"
#include "stats.h"

#include <QByteArray>
#include <QCoreApplication>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

class Pty {
public:
    Pty()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            fail("posix_openpt");
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0)
            fail("ptsname_r");
        slave_ = name;
    }
    ~Pty() { ::close(master_); }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    const char *slave() const { return slave_.c_str(); }

    // Reads n bytes into out on its own thread; the time is when the last arrived.
    std::thread start_reader(QByteArray &out, qsizetype n, clock_type::time_point &done)
    {
        out.resize(n);
        return std::thread([this, &out, n, &done] {
            qsizetype got = 0;
            while (got < n) {
                pollfd p{master_, POLLIN, 0};
                if (::poll(&p, 1, 30'000) <= 0) {
                    std::fprintf(stderr, "reader: %lld of %lld bytes arrived\n", (long long)got,
                                 (long long)n);
                    std::exit(1);
                }
                const ssize_t r = ::read(master_, out.data() + got, size_t(n - got));
                if (r > 0)
                    got += r;
                else if (r < 0 && errno != EINTR && errno != EAGAIN)
                    fail("read");
            }
            done = clock_type::now();
        });
    }

private:
    int master_;
    std::string slave_;
};

// With no text, the pre-encoded bytes go out as they are.
double through_product(const QString *text, const QByteArray &expected)
{
    Pty pty;
    device_link::PortConnection port(QString::fromLocal8Bit(pty.slave()), 115200);
    QByteArray received;
    clock_type::time_point done;
    std::thread reader = pty.start_reader(received, expected.size(), done);
    const auto start = clock_type::now();
    port.write(text ? device_link::encode_data_text(*text) : expected);
    reader.join();
    if (received != expected) {
        std::fprintf(stderr, "the product wrote other bytes\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(done - start).count();
}

double through_write(const QByteArray &bytes)
{
    Pty pty;
    const int fd = ::open(pty.slave(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio;
    if (fd < 0 || tcgetattr(fd, &tio) != 0)
        fail("open slave");
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        fail("tcsetattr");
    QByteArray received;
    clock_type::time_point done;
    std::thread reader = pty.start_reader(received, bytes.size(), done);
    const auto start = clock_type::now();
    for (qsizetype sent = 0; sent < bytes.size();) {
        const ssize_t w = ::write(fd, bytes.constData() + sent, size_t(bytes.size() - sent));
        if (w > 0)
            sent += w;
        else if (w < 0 && errno != EINTR)
            fail("write");
    }
    reader.join();
    ::close(fd);
    if (received != bytes) {
        std::fprintf(stderr, "plain write delivered other bytes\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(done - start).count();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    constexpr qsizetype size = 1024 * 1024;
    constexpr int runs = 15;
    const QString text = bench::mixed_text(size);
    const QByteArray bytes = device_link::encode_data_text(text);
    if (bytes.size() != size) {
        std::fprintf(stderr, "the message is %lld bytes, not %lld\n", (long long)bytes.size(),
                     (long long)size);
        return 1;
    }

    const auto measure = [&](int which) {
        switch (which) {
        case 0: return through_product(&text, bytes);
        case 1: return through_product(nullptr, bytes);
        default: return through_write(bytes);
        }
    };
    for (int which = 0; which < 3; ++which)
        measure(which);
    std::vector<double> ms[3];
    for (int i = 0; i < runs; ++i) {
        for (int k = 0; k < 3; ++k) {
            const int which = (i + k) % 3;
            ms[which].push_back(1000 * measure(which));
        }
    }
    std::printf("ROW\twrite\t1 MiB message to a pty (median of %d)\t%.2f\t%.2f\tms\n", runs,
                bench::median(ms[0]), bench::median(ms[2]));
    std::printf("INFO\tof the 1 MiB message, PortConnection::write of the pre-encoded bytes "
                "alone: %.2f ms\n",
                bench::median(ms[1]));
    return 0;
}
