// A 1 MiB free-text message built and written to a pseudo-terminal through
// the product, as the window sends it (through the port's own thread, with
// the progress dialog following its reports), against plain write(2) of the
// same bytes to the same kind of pseudo-terminal. A reader thread takes
// everything on the master side.
#include "device_messages.h"
#include "mixed_text.h"
#include "port_connection.h"
#include "port_link.h"
#include "pty_device.h"
#include "send_progress.h"
#include "stats.h"

#include <QApplication>
#include <QByteArray>
#include <QEventLoop>
#include <QWidget>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>

namespace {

using clock_type = std::chrono::steady_clock;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// Reads n bytes from the device on another thread; the time is when the last arrived.
std::future<clock_type::time_point> start_reader(PtyDevice &device, QByteArray &out, qsizetype n)
{
    return std::async(std::launch::async, [&device, &out, n] {
        out = device.read_exactly(n, std::chrono::seconds(30));
        if (out.size() != n) {
            std::fprintf(stderr, "reader: %lld of %lld bytes arrived\n", (long long)out.size(), (long long)n);
            std::exit(1);
        }
        return clock_type::now();
    });
}

double cpu_ms(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// CPU time of the last through_product, steadier than wall time on a loaded
// machine: the writing thread's, or the whole process's where the port's
// own thread writes.
double last_write_cpu_ms = 0;

// The link's answer to `request`, the event loop turning meanwhile as the window's does.
device_link::LinkOutcome answer(device_link::PortLink &link, const std::function<void()> &request)
{
    device_link::LinkOutcome outcome{device_link::LinkOutcome::Kind::port_error, {}};
    QEventLoop loop;
    QObject::connect(&link, &device_link::PortLink::finished, &loop,
                     [&](const device_link::LinkOutcome &got) {
                         outcome = got;
                         loop.quit();
                     });
    request();
    loop.exec();
    return outcome;
}

// With no text, the pre-encoded bytes go out as they are; with a window, the
// bytes go as the window sends them, through the link and its progress reports.
double through_product(const QString *text, const QByteArray &expected, QWidget *window)
{
    PtyDevice device;
    QByteArray received;
    std::unique_ptr<device_link::PortConnection> port;
    device_link::PortLink link;
    if (window) {
        if (!answer(link, [&] { link.open(device.slave_path(), 115200); }).done())
            fail("open");
    } else {
        port = std::make_unique<device_link::PortConnection>(device.slave_path(), 115200);
    }
    auto reader = start_reader(device, received, expected.size());
    const auto start = clock_type::now();
    const clockid_t clock = window ? CLOCK_PROCESS_CPUTIME_ID : CLOCK_THREAD_CPUTIME_ID;
    const double cpu_start = cpu_ms(clock);
    const QByteArray bytes = text ? device_link::encode_data_text(*text) : expected;
    if (window) {
        SendProgress progress(window, window, 115200, SendProgress::Task::send, [&] { link.cancel(); });
        QObject::connect(&link, &device_link::PortLink::progress, window,
                         [&](qsizetype done, qsizetype total) { progress.update(done, total); });
        if (!answer(link, [&] { link.send(bytes); }).done())
            fail("send");
        QObject::disconnect(&link, &device_link::PortLink::progress, window, nullptr);
    } else {
        port->write(bytes);
    }
    last_write_cpu_ms = cpu_ms(clock) - cpu_start;
    const auto done = reader.get();
    // Closed before the next round, whose pseudo-terminal may bear the same name.
    if (window && !answer(link, [&] { link.close(); }).done())
        fail("close");
    if (received != expected) {
        std::fprintf(stderr, "the product wrote other bytes\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(done - start).count();
}

double through_write(const QByteArray &bytes)
{
    PtyDevice device;
    const int fd = ::open(device.slave_path().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio;
    if (fd < 0 || tcgetattr(fd, &tio) != 0)
        fail("open slave");
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        fail("tcsetattr");
    QByteArray received;
    auto reader = start_reader(device, received, bytes.size());
    const auto start = clock_type::now();
    for (qsizetype sent = 0; sent < bytes.size();) {
        const ssize_t w = ::write(fd, bytes.constData() + sent, size_t(bytes.size() - sent));
        if (w > 0)
            sent += w;
        else if (w < 0 && errno != EINTR)
            fail("write");
    }
    const auto done = reader.get();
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
    QApplication app(argc, argv);
    QWidget window;
    window.show();
    constexpr qsizetype size = 1024 * 1024;
    constexpr int runs = 15;
    const QString text = bench::mixed_text(size);
    const QByteArray bytes = device_link::encode_data_text(text);
    if (bytes.size() != size) {
        std::fprintf(stderr, "the message is %lld bytes, not %lld\n", (long long)bytes.size(),
                     (long long)size);
        return 1;
    }

    constexpr int kinds = 4;
    const auto measure = [&](int which) {
        switch (which) {
        case 0: return through_product(&text, bytes, &window);
        case 1: return through_product(nullptr, bytes, &window);
        case 2: return through_product(nullptr, bytes, nullptr);
        default: return through_write(bytes);
        }
    };
    for (int which = 0; which < kinds; ++which)
        measure(which);
    std::vector<double> ms[kinds];
    std::vector<double> cpu_used[kinds];
    for (int i = 0; i < runs; ++i) {
        for (int k = 0; k < kinds; ++k) {
            const int which = (i + k) % kinds;
            ms[which].push_back(1000 * measure(which));
            cpu_used[which].push_back(last_write_cpu_ms);
        }
    }
    std::printf("ROW\twrite\t1 MiB message to a pty (median of %d)\t%.2f\t%.2f\tms\n", runs,
                bench::median(ms[0]), bench::median(ms[3]));
    std::printf(
        "INFO\tof the 1 MiB message, the pre-encoded bytes alone: %.2f ms as the window sends them "
        "(the port's thread, the progress dialog), %.2f ms by PortConnection::write on the calling thread\n",
        bench::median(ms[1]), bench::median(ms[2]));
    std::printf("INFO\tCPU time for the pre-encoded bytes: %.3f ms of the process as the window sends them, "
                "%.3f ms of the writing thread by PortConnection::write\n",
                bench::median(cpu_used[1]), bench::median(cpu_used[2]));
    return 0;
}
