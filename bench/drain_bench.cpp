// What waiting until the bytes have left costs a send, on a real UART (the
// 16550 of the QEMU guest that scripts/driver-test boots; run through
// `scripts/driver-test --bench`). For each case the same bytes go out three
// ways on the same line: a plain blocking write(2), which returns once the
// driver has taken them; that write followed by tcdrain(3), which returns
// once they have left; and a send through the port's link, as the window
// sends, from the request until its answer. Prints ROW lines for
// bench/run: the product's time against the plain write's, and the drain's
// own share.
#include "line_device.h"
#include "port_link.h"
#include "stats.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct Times {
    double taken_ms;   // the plain write returned
    double drained_ms; // tcdrain returned after it
    double product_ms; // the link answered that the send has ended
};

double ms_since(clock_type::time_point start)
{
    return bench::seconds_since(start) * 1e3;
}

// Plain POSIX, blocking, raw 8N1 at `baud`: the floor any tool has.
std::pair<double, double> plain_write(const QString &path, int baud, const QByteArray &bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    termios line{};
    if (fd < 0 || ::tcgetattr(fd, &line) != 0) {
        std::perror("open");
        std::exit(1);
    }
    ::cfmakeraw(&line);
    ::cfsetspeed(&line, baud == 115200 ? B115200 : B9600);
    ::tcsetattr(fd, TCSANOW, &line);
    const auto start = clock_type::now();
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0) {
            std::perror("write");
            std::exit(1);
        }
        done += n;
    }
    const double taken = ms_since(start);
    ::tcdrain(fd);
    const double drained = ms_since(start);
    ::close(fd);
    return {taken, drained};
}

// Asks the link, and waits for its answer in this thread's event loop, as the window's turns.
void ask(device_link::PortLink &link, const std::function<void()> &request)
{
    QEventLoop loop;
    device_link::LinkOutcome outcome;
    const auto answered = QObject::connect(&link, &device_link::PortLink::finished, &loop,
                                           [&](const device_link::LinkOutcome &said) {
                                               outcome = said;
                                               loop.quit();
                                           });
    request();
    loop.exec();
    QObject::disconnect(answered);
    if (!outcome.done()) {
        std::fprintf(stderr, "drain_bench: %s\n", qPrintable(outcome.description));
        std::exit(1);
    }
}

Times measure(LineDevice &device, int baud, const QByteArray &bytes)
{
    const auto [taken, drained] = plain_write(device.port_name(), baud, bytes);
    device.read_exactly(bytes.size());
    device_link::PortLink link;
    ask(link, [&] { link.open(device.port_name(), baud); });
    const auto start = clock_type::now();
    ask(link, [&] { link.send(bytes); });
    const double product = ms_since(start);
    ask(link, [&] { link.close(); });
    device.read_exactly(bytes.size());
    return {taken, drained, product};
}

void report(const char *id, const char *what, const std::vector<Times> &runs)
{
    std::vector<double> taken, drained, product;
    for (const Times &t : runs) {
        taken.push_back(t.taken_ms);
        drained.push_back(t.drained_ms);
        product.push_back(t.product_ms);
    }
    std::printf(
        "ROW\t%s\t%s: write until sent, against plain write(2) until taken (median of %zu)\t%.2f\t%.2f\tms\n",
        id, what, runs.size(), bench::median(product), bench::median(taken));
    std::printf("ROW\treference\t%s: write(2) then tcdrain(3), against write(2) alone\t%.2f\t%.2f\tms\n",
                what, bench::median(drained), bench::median(taken));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (!relayed()) {
        std::fprintf(stderr, "drain_bench: needs a real UART; run it through scripts/driver-test --bench\n");
        return 2;
    }
    const auto device = plug_device(LineDevice::Kind::uart);

    // A device reading 960 bytes a second, as at 9600 baud.
    device->pace(960);
    const QByteArray long_send(20'000, 'd');
    report("drain", "20 kB to a device taking 960 B/s", {measure(*device, 9600, long_send)});

    // A WiFi frame at 115200 to a device that takes everything at once.
    device->pace(0);
    const QByteArray frame("~~@@ssid:lab-5g;pwd:correct horse;@@~~\n");
    std::vector<Times> runs;
    for (int i = 0; i < 20; ++i)
        runs.push_back(measure(*device, 115200, frame));
    report("drain", "a WiFi frame at 115200", runs);
    return 0;
}
