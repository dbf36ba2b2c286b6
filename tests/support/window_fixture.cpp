/*
 * Builds the application window over a test line and presses its buttons while watching that the
 * event loop keeps turning. The constructor plugs the device, gives the window its own port
 * listing, opening and message boxes, then brings it to the arrangement asked for. Unless the
 * system's boxes are wanted, each message lands in `boxes`, from which take_box expects exactly
 * one. Both click overloads go through pressed, which waits for the work to end and, for the
 * sends, checks the longest gap.
 */
#include "window_fixture.h"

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
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

#include <algorithm>
#include <stdexcept>
#include <string_view>

using namespace Qt::StringLiterals;

namespace {

std::unique_ptr<LineDevice> device_for(const WindowFixture::Setting &setting)
{
    // Without a device the constructor stops once the window is built, and shown if asked.
    if (setting.arrangement == WindowFixture::Arrangement::at_start)
        return nullptr;
    return plug_device(setting.kind);
}

QStringList listed(const LineDevice *device, const QStringList &others)
{
    QStringList ports = others;
    if (device)
        ports.prepend(device->port_name());
    return ports;
}

} // namespace

WindowFixture::WindowFixture(const Setting &setting)
    : device(device_for(setting)), ports(listed(device.get(), setting.ports))
{
    VardekSeams seams;
    seams.write_stall_timeout = setting.stall_timeout;
    // The replacement reads `ports` at each call, so a test that changes the list changes what the
    // next listing finds.
    if (setting.system_ports)
        seams.list_ports = device_link::list_port_names;
    else
        seams.list_ports = [this] { return ports; };
    // on_open runs on the thread that opens the port, before the port is touched, so a hook that
    // blocks holds the opening back.
    seams.open_port = [this](const QString &name, qint32 baud, std::chrono::milliseconds stall) {
        if (on_open)
            on_open();
        return device_link::PortLink::open_connection(name, baud, stall);
    };
    if (!setting.system_boxes)
        seams.show_message = [this](QWidget *, MessageKind kind, const QString &title, const QString &text) {
            const auto shown = [&] {
                // Status and text are copied as they stand when the box appears. The box is
                // recorded before on_box runs, so the hook can already take it, and the local copy
                // stays valid if it does.
                ShownBox box{kind, title, text, status(), text_box()};
                boxes.append(box);
                if (on_box)
                    on_box(box);
            };
            // What the test does while its box is "up" is not the window's time.
            if (pressing_)
                pressing_->apart(shown);
            else
                shown();
        };
    app = std::make_unique<VardekApp>(&root, std::move(seams));

    if (setting.shown) {
        root.show();
        // Painted once, so that the first paint is not a click's.
        if (!QTest::qWaitForWindowExposed(&root))
            throw std::runtime_error("the window was never exposed");
        QCoreApplication::processEvents();
    }
    if (!device)
        return;
    auto *port_combo = find<QComboBox>("port_combo");
    const int listed_at = port_combo->findText(device->port_name());
    if (listed_at < 0)
        throw std::runtime_error("the device's port is not listed: " + device->port_name().toStdString());
    port_combo->setCurrentIndex(listed_at);
    find<QComboBox>("baud_combo")->setCurrentText(setting.baud);
    if (setting.arrangement == Arrangement::plugged_in)
        return;
    open_port();
    // Kept before after_close closes the port again.
    connected_status = status();
    if (setting.arrangement == Arrangement::after_close) {
        click("close_button");
        if (take_box().text != u"串口已关闭。")
            throw std::runtime_error("the port did not close");
    }
    boxes.clear();
}

WindowFixture::~WindowFixture()
{
    // The window goes first: its seams point into this fixture. Threads still running after 10 s
    // only bring a warning, since throwing from a destructor would end the whole test program.
    app.reset();
    if (!device_link::PortLink::threads_end_within(std::chrono::seconds(10)))
        qWarning("a port's thread is still running as its window goes");
}

QString WindowFixture::status() const
{
    const auto *bar = find<QLabel>("status_bar");
    return bar ? bar->text() : QString();
}

ShownBox WindowFixture::take_box()
{
    // None or several boxes give an error box titled with the count, such as "<2 boxes>", so a
    // failed comparison names its cause. Clearing them lets the next take start afresh.
    if (boxes.size() != 1) {
        const auto n = boxes.size();
        boxes.clear();
        return {MessageKind::error, u"<%1 boxes>"_s.arg(n), {}, {}, {}};
    }
    return boxes.takeFirst();
}

void WindowFixture::set_text(const char *entry, const QString &text) const
{
    if (auto *line = find<QLineEdit>(entry))
        line->setText(text);
    else if (auto *box = find<QPlainTextEdit>(entry))
        box->setPlainText(text);
    else
        throw std::invalid_argument(entry);
}

QString WindowFixture::text_box() const
{
    return find<QPlainTextEdit>("text_to_send")->toPlainText();
}

bool WindowFixture::form_enabled() const
{
    return find<QScrollArea>("canvas_frame")->isEnabled();
}

QProgressDialog *WindowFixture::dialog() const
{
    return root.findChild<QProgressDialog *>(u"send_progress"_s);
}

bool WindowFixture::dialog_up() const
{
    return dialog() && dialog()->isVisible();
}

QPushButton *WindowFixture::cancel_button() const
{
    return dialog() ? dialog()->findChild<QPushButton *>() : nullptr;
}

bool WindowFixture::show_active()
{
    root.show();
    root.activateWindow();
    // Under Wine the window can be active a moment before the widgets know it.
    return QTest::qWaitForWindowActive(&root)
        && QTest::qWaitFor([this] { return QApplication::activeWindow() == &root; });
}

void WindowFixture::open_port()
{
    // Leftover boxes would spoil the count: the opening must bring exactly one, titled as a
    // success.
    boxes.clear();
    click("open_button");
    const ShownBox box = take_box();
    if (box.title != u"成功")
        throw std::runtime_error((box.title + u": "_s + box.text).toStdString());
}

void WindowFixture::click(const char *button)
{
    pressed(find<QPushButton>(button), [this, button] { find<QPushButton>(button)->click(); });
}

void WindowFixture::click(const char *button, Press how)
{
    pressed(find<QPushButton>(button), [this, button, how] { press(find<QPushButton>(button), how); });
}

void WindowFixture::pressed(QPushButton *button, const std::function<void()> &press)
{
    if (!button)
        throw std::invalid_argument("no such button");
    // Set up before the press, or a click delivered at once would be missed.
    const QSignalSpy clicked(button, &QAbstractButton::clicked);
    LoopTicks loop(std::chrono::milliseconds(10));
    pressing_ = &loop;
    // pressing_ points at a local, so it must be reset on every way out, exceptions included.
    const struct Measured {
        LoopTicks *&by;
        ~Measured() { by = nullptr; }
    } measured{pressing_};
    bool dialog_shown = false;
    // The dialog may be gone by the time the wait ends, so one tick that sees it is enough.
    loop.on_tick = [&] { dialog_shown = dialog_shown || dialog_up(); };
    press();
    const std::string name = button->objectName().toStdString();
    // Both conditions matter: a press may deliver its click later, and before that the window is
    // not busy yet. A disabled button never clicks, so the wait runs out and throws.
    await(("the end of what pressing " + name + " started").c_str(),
          [&] { return !clicked.isEmpty() && !busy(); });
    loop.stop();
    // Only the three sends are held to the limit; other buttons are done once their work has
    // ended.
    if (name != "wifi_send_button" && name != "deploy_send_button" && name != "send_button")
        return;
    const std::chrono::milliseconds gap = loop.longest_gap();
    // Logged before the exemptions below, so their gaps show as well.
    qInfo("pressing %s: the longest gap between two turns of the event loop: %lld ms%s", name.c_str(),
          qint64(gap.count()), dialog_shown ? " (the progress dialog shown)" : "");
#ifdef Q_OS_WIN
    // Under Wine, making, showing and painting the progress dialog's own
    // window holds the thread up to 330 ms on a busy machine, whatever the link
    // does; a send without the dialog is held to the rule.
    if (dialog_shown)
        return;
#else
    if (relayed())
        return; // the QEMU guest
#endif
    // A gap equal to the limit already fails.
    if (gap >= longest_gap_allowed)
        throw std::runtime_error("the event loop stood still after pressing " + name);
}

void WindowFixture::await(const char *what, const std::function<bool()> &seen,
                          std::chrono::milliseconds wait) const
{
    // qWaitFor keeps handling events between checks, so the work waited for can go on in this
    // thread.
    if (!QTest::qWaitFor(seen, int(wait.count())))
        throw std::runtime_error(std::string("still waiting for ") + what);
}

void press(QAbstractButton *button, Press how)
{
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
        // Presses through the interface that assistive tools use, with no mouse or key event.
        iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        break;
    }
    }
}

QStringList laid_out_lines(const QPlainTextEdit *box)
{
    // Only the first paragraph is looked at; text after a line break is left out.
    const QTextBlock block = box->document()->firstBlock();
    // Laid out now if the box has not been painted yet.
    box->document()->documentLayout()->blockBoundingRect(block);
    const QTextLayout *layout = block.layout();
    QStringList lines;
    // A line's length includes the space it was broken at, which wraps_between_words relies on.
    for (int i = 0; i < layout->lineCount(); ++i)
        lines << block.text().mid(layout->lineAt(i).textStart(), layout->lineAt(i).textLength());
    return lines;
}

QString paragraph_of_words(int count)
{
    QStringList words;
    // Lengths run 1, 8, 3 + 1 = 4, 10, 5 and so on: 7 and 12 share no factor, so any 12 words in a
    // row have all lengths from 1 to 12. Letters go round from a to z, so neighbouring words
    // differ.
    for (int i = 0; i < count; ++i)
        words << QString(1 + i * 7 % 12, QChar(char16_t(u'a' + i % 26)));
    return words.join(u' ');
}

bool wraps_between_words(const QPlainTextEdit *box)
{
    const QStringList lines = laid_out_lines(box);
    // A line broken inside a word ends in a letter and fails. The last line is exempt, as it ends
    // with the paragraph, and a single line gives false because nothing wrapped.
    return lines.size() > 1 && std::all_of(lines.begin(), lines.end() - 1, [](const QString &line) {
               return line.endsWith(u' ');
           });
}
