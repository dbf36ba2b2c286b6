// How long the window goes without turning its event loop (and so without
// painting or answering the window manager) while it sends 1 MiB of free text
// at 9600 baud to a device that reads as fast as such a line carries it:
// 96 bytes every 100 ms, on a thread of its own. The text is Chinese and
// ASCII lines, every character in GBK. After the given number of
// seconds the send is cancelled through the progress dialog; 0 lets it run
// to the end (about 18 minutes).
//
//   long_send_bench [SECONDS]     default 10
#include "main_window.h"
#include "mixed_text.h"
#include "pty_device.h"
#include "stats.h"

#include <QApplication>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using clock_type = std::chrono::steady_clock;

int main(int argc, char *argv[])
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    int qt_argc = 1;
    QApplication app(qt_argc, argv);

    PtyDevice device;
    VardekSeams seams;
    seams.list_ports = [&device] { return QStringList{device.slave_path()}; };
    QStringList boxes;
    seams.show_message = [&boxes](QWidget *, MessageKind, const QString &title, const QString &text) {
        boxes << title + u' ' + text;
    };
    QWidget root;
    VardekApp window(&root, seams);
    root.show();
    // The port's thread answers on its own time: a press ends with the action it started.
    const auto press = [&](const char16_t *button) {
        root.findChild<QPushButton *>(QString::fromUtf16(button))->click();
        while (window.busy())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    };
    press(u"open_button"); // 9600 baud, the default
    constexpr qsizetype size = 1024 * 1024;
    root.findChild<QPlainTextEdit *>(u"text_to_send"_s)->setPlainText(bench::mixed_text(size));
    // As after pasting: the text box has been laid out and painted before the press.
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();

    std::atomic<bool> stop{false};
    std::atomic<qsizetype> read_total{0};
    std::thread reader([&] {
        char buf[96];
        while (!stop) {
            const ssize_t r = ::read(device.master_fd(), buf, sizeof buf);
            if (r > 0)
                read_total += r;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // A zero timer fires on every turn of the event loop.
    std::vector<double> gaps;
    bool dialog_seen = false;
    const auto start = clock_type::now();
    auto last = start;
    QTimer probe;
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, &probe, [&] {
        const auto now = clock_type::now();
        gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        auto *dialog = root.findChild<QProgressDialog *>(u"send_progress"_s);
        dialog_seen = dialog_seen || (dialog && dialog->isVisible());
        if (seconds > 0 && dialog && now - start >= std::chrono::seconds(seconds))
            dialog->findChild<QPushButton *>()->click(); // 取消, as the operator presses it
    });
    probe.start();
    press(u"send_button");
    probe.stop();
    const double elapsed = bench::seconds_since(start);
    stop = true;
    reader.join();

    if (gaps.size() < 2 || !dialog_seen || boxes.size() != 2) {
        std::fprintf(
            stderr,
            "the send did not run as expected (%.1f s, %lld bytes read, %zu turns, dialog %s, boxes: %s)\n",
            elapsed, (long long)read_total.load(), gaps.size(), dialog_seen ? "shown" : "not shown",
            qPrintable(boxes.join(u", ")));
        return 1;
    }
    // The first gap is from the press to the first turn inside the send.
    std::vector<double> inside(gaps.begin() + 1, gaps.end());
    std::sort(inside.begin(), inside.end());
    const double longest = inside.back();
    const double p99 = inside[size_t(double(inside.size() - 1) * 0.99)];
    std::printf(
        "INFO\t1 MiB send at 9600 baud to a device reading 960 B/s, %.0f s of it (%lld bytes read, %s): "
        "longest time without an event-loop turn %.1f ms, 99th percentile %.1f ms, median %.1f ms "
        "over %zu turns; %.0f ms from the press to the first turn\n",
        elapsed, (long long)read_total.load(),
        boxes.last().startsWith(u"发送成功") ? "sent whole" : "then cancelled", longest, p99,
        bench::median(inside), inside.size() + 1, gaps.front());
    return 0;
}
