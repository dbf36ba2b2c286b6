#include "window_harness.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <stdexcept>

using namespace Qt::StringLiterals;

WindowHarness::WindowHarness(QStringList port_names, std::chrono::milliseconds write_stall_timeout)
    : ports(std::move(port_names))
{
    VardekSeams seams;
    seams.write_stall_timeout = write_stall_timeout;
    seams.list_ports = [this] { return ports; };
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
