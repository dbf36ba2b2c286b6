// A 1 MiB free-text message built and written to a pseudo-terminal through
// the product, with the window's progress hook as a send has it, against plain
// write(2) of the same bytes to the same kind of pseudo-terminal. A reader
// thread takes everything on the master side.
#include "device_messages.h"
#include "mixed_text.h"
#include "port_connection.h"
#include "pty_device.h"
#include "send_progress.h"
#include "stats.h"

#include <QApplication>
#include <QByteArray>
#include <QWidget>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

double thread_cpu_ms()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// CPU time of the writing thread in the last through_product, steadier than
// wall time on a loaded machine.
double last_write_cpu_ms = 0;

// With no text, the pre-encoded bytes go out as they are; with a window, the
// write goes through its progress hook.
double through_product(const QString *text, const QByteArray &expected, QWidget *window)
{
    PtyDevice device;
    device_link::PortConnection port(device.slave_path(), 115200);
    QByteArray received;
    auto reader = start_reader(device, received, expected.size());
    const auto start = clock_type::now();
    const double cpu_start = thread_cpu_ms();
    const QByteArray bytes = text ? device_link::encode_data_text(*text) : expected;
    if (window) {
        SendProgress progress(window, window, port.baud_rate(), SendProgress::Task::send);
        port.write(bytes, &progress);
    } else {
        port.write(bytes);
    }
    last_write_cpu_ms = thread_cpu_ms() - cpu_start;
    const auto done = reader.get();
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
    std::vector<double> cpu_ms[kinds];
    for (int i = 0; i < runs; ++i) {
        for (int k = 0; k < kinds; ++k) {
            const int which = (i + k) % kinds;
            ms[which].push_back(1000 * measure(which));
            cpu_ms[which].push_back(last_write_cpu_ms);
        }
    }
    std::printf("ROW\twrite\t1 MiB message to a pty (median of %d)\t%.2f\t%.2f\tms\n", runs,
                bench::median(ms[0]), bench::median(ms[3]));
    std::printf("INFO\tof the 1 MiB message, PortConnection::write of the pre-encoded bytes "
                "alone: %.2f ms with the progress hook, %.2f ms without\n",
                bench::median(ms[1]), bench::median(ms[2]));
    std::printf("INFO\tCPU time of the writing thread for the pre-encoded bytes: %.3f ms with the progress "
                "hook, %.3f ms without\n",
                bench::median(cpu_ms[1]), bench::median(cpu_ms[2]));
    return 0;
}
