// How long the window goes without answering after the operator pastes a
// large text into the free-text box: from the paste (QPlainTextEdit::paste,
// which Ctrl+V runs) until the event loop turns again with the pasted text
// painted. Two texts of 1 MiB, one line without a space and the same in
// 64-character lines, each pasted into a fresh window, offscreen.
//
//   paste_bench [CHARACTERS [RUNS]]     default 1048576 characters, 3 runs
#include "main_window.h"
#include "stats.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;
using clock_type = std::chrono::steady_clock;

namespace {

double ms_between(clock_type::time_point from, clock_type::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Notes when a widget is first painted.
class PaintWatch : public QObject {
public:
    std::optional<clock_type::time_point> painted;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !painted)
            painted = clock_type::now();
        return false;
    }
};

QString one_line(qsizetype size)
{
    QString text;
    text.reserve(size);
    for (qsizetype i = 0; i < size; ++i)
        text += QChar(char16_t(u'a' + i % 26));
    return text;
}

QString in_lines(qsizetype size, qsizetype line_length)
{
    QString text = one_line(size);
    for (qsizetype i = line_length; i < size; i += line_length + 1)
        text[i] = u'\n';
    return text;
}

// Milliseconds from the paste until the window answers, or a negative number
// when the text did not arrive whole or the box could not be shown.
double time_paste(const QString &text)
{
    QWidget root;
    VardekApp window(&root);
    root.show();
    auto *box = root.findChild<QPlainTextEdit *>(u"text_to_send"_s);
    // As the operator first brings it into view: the box is below the fold at the start size.
    root.findChild<QScrollArea *>(u"canvas_frame"_s)->ensureWidgetVisible(box);
    box->setFocus();
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    if (box->visibleRegion().isEmpty())
        return -1;
    QGuiApplication::clipboard()->setText(text);

    PaintWatch watch;
    box->viewport()->installEventFilter(&watch);
    const auto start = clock_type::now();
    box->paste();
    // Turns of the event loop until one begins with the pasted text painted.
    std::optional<clock_type::time_point> answered;
    while (!answered) {
        const bool painted_before = watch.painted.has_value();
        QTimer::singleShot(0, &root, [&] {
            if (painted_before)
                answered = clock_type::now();
        });
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    if (box->document()->characterCount() != text.size() + 1)
        return -1;
    return ms_between(start, *answered);
}

} // namespace

int main(int argc, char *argv[])
{
    const qsizetype size = argc > 1 ? std::atoll(argv[1]) : 1024 * 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    const struct {
        const char *what;
        QString text;
    } cases[] = {{"on one line without a space", one_line(size)},
                 {"in 64-character lines", in_lines(size, 64)}};
    for (const auto &[what, text] : cases) {
        std::vector<double> times;
        for (int run = 0; run < runs; ++run) {
            const double ms = time_paste(text);
            if (ms < 0) {
                std::fprintf(stderr, "the paste %s did not arrive whole in a shown box\n", what);
                return 1;
            }
            times.push_back(ms);
        }
        std::printf("INFO\tpaste of %lld characters %s, offscreen: the window answers after %.0f ms "
                    "(median of %d; slowest %.0f ms)\n",
                    (long long)size, what, bench::median(times), runs,
                    *std::max_element(times.begin(), times.end()));
    }
    return 0;
}
