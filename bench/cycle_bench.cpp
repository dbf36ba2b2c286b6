// Memory per round of opening a port, sending a WiFi frame and closing it, as
// an operator does with each device plugged in. After a warm-up, prints how
// much the resident set and the heap in use (mallinfo2) grew per round, and
// what the first round and the warm-up took.
//
//   cycle_bench port|window|boxes [ROUNDS [WARM_UP]]     default 1000 and 200
//
// port: PortConnection alone. window: the shown window's handlers as clicks
// run them, its message boxes replaced by the seam. boxes: the same with the
// real modal boxes, each dismissed by its OK button.
//
// It ends without tearing anything down, so that what heaptrack reports as
// leaked is what the rounds left allocated; ROUNDS 0 only sets up, as the
// baseline to compare against (heaptrack_print -d).
#include "device_messages.h"
#include "main_window.h"
#include "port_connection.h"
#include "pty_device.h"

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

using namespace Qt::StringLiterals;

namespace {

const QString ssid = u"办公室-5G"_s;
const QString password = u"正确的马电池订书钉"_s;

struct Usage {
    double rss_kb;
    double heap_kb;
    int descriptors;
};

double resident_kb()
{
    long pages = 0;
    long resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1024;
}

int open_descriptors()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n - 3; // ".", ".." and the listing's own descriptor
}

Usage usage_now()
{
    return {resident_kb(), double(mallinfo2().uordblks) / 1024, open_descriptors()};
}

QtMessageHandler qt_handler = nullptr;

// The offscreen platform says it cannot propagate size hints for every
// message box it shows.
void drop_size_hint_notes(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (!message.contains(u"propagateSizeHints") && qt_handler)
        qt_handler(type, context, message);
}

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

void expect_frame(PtyDevice &device, const QByteArray &frame)
{
    const QByteArray got = device.read_exactly(frame.size(), std::chrono::seconds(10));
    if (got != frame)
        fail("the device got other bytes than the WiFi frame");
}

std::string growth(const Usage &from, const Usage &to, int rounds = 1)
{
    char text[96];
    std::snprintf(text, sizeof text, "%+.*f kB (heap %+.*f kB)", rounds > 1 ? 3 : 0,
                  (to.rss_kb - from.rss_kb) / rounds, rounds > 1 ? 3 : 1,
                  (to.heap_kb - from.heap_kb) / rounds);
    return text;
}

std::string short_growth(const Usage &from, const Usage &to)
{
    char text[48];
    std::snprintf(text, sizeof text, "%+.0f/%+.1f", to.rss_kb - from.rss_kb, to.heap_kb - from.heap_kb);
    return text;
}

// Runs `round` warm_up times, then `rounds` times, and prints the growth:
// per round after the warm-up, and what the first round and the rest of the
// warm-up took, which a one-off cost or a cache filling up shows in.
void measure(const char *label, int rounds, int warm_up, const std::function<void()> &round)
{
    const Usage before = usage_now();
    round();
    const Usage after_first = usage_now();
    for (int i = 1; i < warm_up; ++i)
        round();
    const Usage start = usage_now();
    const int tenth = rounds >= 10 ? rounds / 10 : 1;
    std::string tenths;
    for (int i = 1; i <= rounds; ++i) {
        round();
        if (i % tenth == 0)
            tenths += (tenths.empty() ? "" : " ") + short_growth(start, usage_now());
    }
    const Usage end = usage_now();
    std::printf("INFO\t%s: %s per round over %d rounds after a warm-up of %d, descriptors %d → %d\n", label,
                growth(start, end, rounds).c_str(), rounds, warm_up, start.descriptors, end.descriptors);
    std::printf(
        "INFO\t%s: the first round %s, the rest of the warm-up %s; then RSS/heap kB at each tenth: %s\n",
        label, growth(before, after_first).c_str(), growth(after_first, start).c_str(), tenths.c_str());
}

void bare_round(PtyDevice &device, const QByteArray &frame)
{
    device_link::PortConnection port(device.slave_path(), 115200);
    port.write(frame);
    port.close();
    expect_frame(device, frame);
}

// The window's handlers as the operator's clicks run them, each followed by
// a turn of the event loop, as between two clicks.
class WindowRounds {
public:
    enum class Boxes { seam, shown };

    WindowRounds(PtyDevice &device, Boxes boxes) : device_(device)
    {
        VardekSeams seams;
        seams.list_ports = [&device] { return QStringList{device.slave_path()}; };
        seams.show_message = [this, boxes](QWidget *parent, MessageKind kind, const QString &title,
                                           const QString &text) {
            last_title_ = title;
            if (boxes == Boxes::shown)
                show_and_press_ok(parent, kind, title, text);
        };
        window_ = std::make_unique<VardekApp>(&root_, std::move(seams));
        root_.show();
        find<QLineEdit>("wifi_ssid_entry")->setText(ssid);
        find<QLineEdit>("wifi_pwd_entry")->setText(password);
        QCoreApplication::processEvents();
    }

    void round(const QByteArray &frame)
    {
        click("open_button", u"成功"_s);
        click("wifi_send_button", u"发送成功"_s);
        click("close_button", u"提示"_s);
        expect_frame(device_, frame);
    }

private:
    // The real modal box, its OK pressed on the first turn of its own event loop.
    static void show_and_press_ok(QWidget *parent, MessageKind kind, const QString &title,
                                  const QString &text)
    {
        QTimer::singleShot(0, [] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
                box->button(QMessageBox::Ok)->click();
        });
        show_message_box(parent, kind, title, text);
    }

    template <class W> W *find(const char *name) const
    {
        return root_.findChild<W *>(QString::fromLatin1(name));
    }

    void click(const char *button, const QString &expected_title)
    {
        last_title_.clear();
        find<QPushButton>(button)->click();
        // The port's thread answers on its own time, as the operator sees it.
        while (window_->busy())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (last_title_ != expected_title)
            fail(std::string(button) + ": the window said " + last_title_.toStdString());
        QCoreApplication::processEvents();
    }

    PtyDevice &device_;
    QWidget root_;
    std::unique_ptr<VardekApp> window_;
    QString last_title_;
};

} // namespace

// Nothing is destroyed: see the top of the file.
[[noreturn]] void end_here()
{
    std::fflush(stdout);
    std::_Exit(0);
}

int main(int argc, char *argv[])
{
    const std::string kind = argc > 1 ? argv[1] : "";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int warm_up = argc > 3 ? std::atoi(argv[3]) : 200;
    if ((kind != "port" && kind != "window" && kind != "boxes") || rounds < 0 || warm_up <= 0)
        fail("usage: cycle_bench port|window|boxes [ROUNDS [WARM_UP]]");
    int qt_argc = 1;
    qt_handler = qInstallMessageHandler(drop_size_hint_notes);
    QApplication app(qt_argc, argv);

    PtyDevice device;
    const QByteArray frame = device_link::build_wifi_message(ssid, password);
    if (kind == "port") {
        if (rounds > 0)
            measure("open, WiFi frame, close on PortConnection", rounds, warm_up,
                    [&] { bare_round(device, frame); });
        end_here();
    }
    const bool boxes = kind == "boxes";
    WindowRounds window(device, boxes ? WindowRounds::Boxes::shown : WindowRounds::Boxes::seam);
    if (rounds > 0)
        measure(boxes ? "open, WiFi frame, close through the window, its message boxes shown"
                      : "open, WiFi frame, close through the window",
                rounds, warm_up, [&] { window.round(frame); });
    end_here();
}
