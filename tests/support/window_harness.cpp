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

using namespace Qt::StringLiterals;

WindowHarness::WindowHarness(QStringList port_names, std::chrono::milliseconds write_stall_timeout)
    : ports(std::move(port_names))
{
    VardekSeams seams;
    seams.write_stall_timeout = write_stall_timeout;
    seams.list_ports = [this] { return ports; };
    seams.open_port = [this](const QString &name, qint32 baud, std::chrono::milliseconds stall) {
        if (on_open)
            on_open();
        return open_port_connection(name, baud, stall);
    };
    seams.show_message = [this](QWidget *, MessageKind kind, const QString &title, const QString &text) {
        ShownBox box{kind, title, text, status(), find<QPlainTextEdit>("text_to_send")->toPlainText()};
        boxes.append(box);
        if (on_box)
            on_box(box);
    };
    app = std::make_unique<VardekApp>(&root, std::move(seams));
}

QString WindowHarness::status() const
{
    const auto *bar = find<QLabel>("status_bar");
    return bar ? bar->text() : QString();
}

ShownBox WindowHarness::take_box()
{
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

void WindowHarness::click(const char *button) const
{
    auto *b = find<QPushButton>(button);
    if (!b)
        throw std::invalid_argument(button);
    b->click();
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
        iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        break;
    }
    }
}

ConnectedWindow::ConnectedWindow(const Setting &setting)
    : device(plug_device(setting.kind)), w({device->port_name()}, setting.stall_timeout)
{
    w.find<QComboBox>("baud_combo")->setCurrentText(setting.baud);
    if (setting.shown)
        w.root.show();
    w.open_port();
    connected_status = w.status();
}

QProgressDialog *ConnectedWindow::dialog() const
{
    return w.root.findChild<QProgressDialog *>(u"send_progress"_s);
}

bool ConnectedWindow::dialog_up() const
{
    return dialog() && dialog()->isVisible();
}

QPushButton *ConnectedWindow::cancel_button() const
{
    return dialog() ? dialog()->findChild<QPushButton *>() : nullptr;
}

bool ConnectedWindow::form_enabled() const
{
    return w.find<QScrollArea>("canvas_frame")->isEnabled();
}

QString ConnectedWindow::text_box() const
{
    return w.find<QPlainTextEdit>("text_to_send")->toPlainText();
}

LoopTicks::LoopTicks()
{
    timer_.setInterval(std::chrono::milliseconds(50));
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
        ++ticks;
        if (on_tick)
            on_tick();
    });
    timer_.start();
}

void LoopTicks::stop()
{
    timer_.stop();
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
    for (int i = 0; i < count; ++i)
        words << QString(1 + i * 7 % 12, QChar(char16_t(u'a' + i % 26)));
    return words.join(u' ');
}

bool wraps_between_words(const QPlainTextEdit *box)
{
    const QStringList lines = laid_out_lines(box);
    return lines.size() > 1 && std::all_of(lines.begin(), lines.end() - 1, [](const QString &line) {
               return line.endsWith(u' ');
           });
}
