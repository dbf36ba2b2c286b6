/*
 * Stands in for the operator: builds the window on a root widget of its own, presses its buttons
 * and reads back what it shows. WindowHarness hands the window replacement functions, so a message
 * box becomes an entry in `boxes`. click() turns the event loop until the window is no longer
 * busy, which is why take_box() can be asked straight after it. WindowFixture builds on this,
 * plugging in a device, opening its port and closing it again as the arrangement asks, and throws
 * when a step does not go as planned.
 */
#include "window_harness.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

#include <algorithm>
#include <stdexcept>
#include <string_view>

using namespace Qt::StringLiterals;

WindowHarness::WindowHarness(QStringList port_names, std::chrono::milliseconds write_stall_timeout,
                             bool system_boxes)
    : ports(std::move(port_names))
{
    // The functions below keep `this`, so the harness must stay where it is while the window
    // lives. `ports` is read at each call, so a test may change the list later.
    VardekSeams seams;
    seams.write_stall_timeout = write_stall_timeout;
    seams.list_ports = [this] { return ports; };
    seams.open_port = [this](const QString &name, qint32 baud, std::chrono::milliseconds stall) {
        if (on_open)
            on_open();
        return device_link::PortLink::open_connection(name, baud, stall);
    };
    if (!system_boxes)
        seams.show_message = [this](QWidget *, MessageKind kind, const QString &title, const QString &text) {
            // on_box gets this local copy rather than the list's element, so a handler that
            // empties `boxes` does not leave its argument dangling.
            ShownBox box{kind, title, text, status(), find<QPlainTextEdit>("text_to_send")->toPlainText()};
            boxes.append(box);
            if (on_box)
                on_box(box);
        };
    app = std::make_unique<VardekApp>(&root, std::move(seams));
}

WindowHarness::~WindowHarness()
{
    // The window goes first, while the members its functions reach through `this` still exist; the
    // threads then get ten seconds. A late one is only logged, as a destructor must not throw.
    app.reset();
    if (!device_link::PortLink::threads_end_within(std::chrono::seconds(10)))
        qWarning("a port's thread is still running as its window goes");
}

QString WindowHarness::status() const
{
    const auto *bar = find<QLabel>("status_bar");
    return bar ? bar->text() : QString();
}

ShownBox WindowHarness::take_box()
{
    // None or several boxes give a title such as "<0 boxes>" or "<2 boxes>", which matches no
    // expected title. The list is emptied either way, so that the next call starts afresh.
    if (boxes.size() != 1) {
        const auto n = boxes.size();
        boxes.clear();
        return {MessageKind::error, u"<%1 boxes>"_s.arg(n), {}, {}, {}};
    }
    return boxes.takeFirst();
}

bool WindowHarness::show_active()
{
    root.show();
    root.activateWindow();
    // Under Wine the window can be active a moment before the widgets know it.
    return QTest::qWaitForWindowActive(&root)
        && QTest::qWaitFor([this] { return QApplication::activeWindow() == &root; });
}

void WindowHarness::open_port()
{
    // Boxes from earlier steps would make take_box() count more than the one this press brings.
    boxes.clear();
    click("open_button");
    const ShownBox box = take_box();
    if (box.title != u"成功")
        throw std::runtime_error((box.title + u": "_s + box.text).toStdString());
}

void WindowHarness::set_text(const char *entry, const QString &text) const
{
    if (auto *line = find<QLineEdit>(entry))
        line->setText(text);
    else if (auto *box = find<QPlainTextEdit>(entry))
        box->setPlainText(text);
    else
        throw std::invalid_argument(entry);
}

void WindowHarness::click(const char *button)
{
    auto *b = find<QPushButton>(button);
    if (!b)
        throw std::invalid_argument(button);
    // Ticking starts before the press, so that time spent inside the button's own handler counts
    // as a gap too.
    LoopTicks loop(std::chrono::milliseconds(10));
    b->click();
    const bool settled = settle();
    loop.stop();
    const std::chrono::milliseconds gap = loop.longest_gap();
    if (!settled)
        throw std::runtime_error(std::string("still busy after pressing ") + button);
    // A string_view compares the characters, where `!=` on the bare pointers would compare
    // addresses. Only the three send buttons are held to the gap limit.
    const std::string_view name(button);
    if (name != "wifi_send_button" && name != "deploy_send_button" && name != "send_button")
        return;
    qInfo("pressing %s: the longest gap between two turns of the event loop: %lld ms", button,
          qint64(gap.count()));
#ifndef Q_OS_WIN
    if (relayed())
        return; // the QEMU guest
#endif
    if (gap >= longest_gap_allowed)
        throw std::runtime_error(std::string("the event loop stood still after pressing ") + button);
}

bool WindowHarness::settle(std::chrono::milliseconds wait) const
{
    return QTest::qWaitFor([this] { return !app->busy(); }, int(wait.count()));
}

void press(QAbstractButton *button, Press how)
{
    // Returns without waiting for what the press starts, unlike WindowHarness::click().
    if (!button)
        throw std::invalid_argument("no button to press");
    switch (how) {
    case Press::mouse: QTest::mouseClick(button, Qt::LeftButton); break;
    case Press::key:
        button->setFocus(Qt::TabFocusReason);
        QTest::keyClick(button, Qt::Key_Space);
        break;
    case Press::accessibility: {
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(button);
        if (!iface || !iface->actionInterface())
            throw std::invalid_argument("the button has no accessibility action");
        iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        break;
    }
    }
}

namespace {

std::unique_ptr<LineDevice> device_for(const WindowFixture::Setting &setting)
{
    if (setting.arrangement == WindowFixture::Arrangement::at_start)
        return nullptr;
    return plug_device(setting.kind);
}

// The device's port goes to the front because the fixture picks no port itself before open_port():
// others {A, B} with device port P give {P, A, B}.
QStringList listed(const LineDevice *device, const QStringList &others)
{
    QStringList ports = others;
    if (device)
        ports.prepend(device->port_name());
    return ports;
}

} // namespace

// `device` is declared before `w`, so its port name is ready for the list, and it is destroyed
// only after the window has gone.
WindowFixture::WindowFixture(const Setting &setting)
    : device(device_for(setting)),
      w(listed(device.get(), setting.ports), setting.stall_timeout, setting.system_boxes)
{
    if (setting.shown) {
        w.root.show();
        // Painted once, so that the first paint is not a click's.
        if (!QTest::qWaitForWindowExposed(&w.root))
            throw std::runtime_error("the window was never exposed");
        QCoreApplication::processEvents();
    }
    if (!device)
        return;
    w.find<QComboBox>("baud_combo")->setCurrentText(setting.baud);
    w.open_port();
    // Taken before any closing, so `after_close` has the connected line to compare with as well.
    connected_status = w.status();
    if (setting.arrangement == Arrangement::after_close) {
        w.click("close_button");
        if (w.take_box().text != u"串口已关闭。")
            throw std::runtime_error("the port did not close");
    }
    // The test's first take_box() then counts only boxes of its own making.
    w.boxes.clear();
}

QProgressDialog *WindowFixture::dialog() const
{
    return w.root.findChild<QProgressDialog *>(u"send_progress"_s);
}

bool WindowFixture::dialog_up() const
{
    return dialog() && dialog()->isVisible();
}

QPushButton *WindowFixture::cancel_button() const
{
    return dialog() ? dialog()->findChild<QPushButton *>() : nullptr;
}

bool WindowFixture::form_enabled() const
{
    return w.find<QScrollArea>("canvas_frame")->isEnabled();
}

QString WindowFixture::text_box() const
{
    return w.find<QPlainTextEdit>("text_to_send")->toPlainText();
}

QStringList laid_out_lines(const QPlainTextEdit *box)
{
    const QTextBlock block = box->document()->firstBlock();
    // Laid out now if the box has not been painted yet.
    box->document()->documentLayout()->blockBoundingRect(block);
    const QTextLayout *layout = block.layout();
    QStringList lines;
    for (int i = 0; i < layout->lineCount(); ++i)
        lines << block.text().mid(layout->lineAt(i).textStart(), layout->lineAt(i).textLength());
    return lines;
}

QString paragraph_of_words(int count)
{
    QStringList words;
    // Lengths run 1, 8, 3, 10 and so on; as 7 and 12 share no factor, each twelve words in a row
    // have all lengths from 1 to 12.
    for (int i = 0; i < count; ++i)
        words << QString(1 + i * 7 % 12, QChar(char16_t(u'a' + i % 26)));
    return words.join(u' ');
}

bool wraps_between_words(const QPlainTextEdit *box)
{
    const QStringList lines = laid_out_lines(box);
    // The space at a break stays on the upper line, so a line cut inside a word ends in a letter
    // and fails. The last line is left out, as it ends with the paragraph.
    return lines.size() > 1 && std::all_of(lines.begin(), lines.end() - 1, [](const QString &line) {
               return line.endsWith(u' ');
           });
}
