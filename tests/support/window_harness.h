#pragma once

#include "main_window.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>

// A box the window asked to show, with what the window looked like meanwhile.
struct ShownBox {
    MessageKind kind;
    QString title;
    QString text;
    QString status;
    QString text_box;
};

// The window on its own root, with the port list and the message boxes
// replaced so nothing modal ever waits for a person.
class WindowHarness {
public:
    explicit WindowHarness(
        QStringList port_names = {},
        std::chrono::milliseconds write_stall_timeout = device_link::PortConnection::default_stall_timeout);

    QWidget root;
    QStringList ports;
    QList<ShownBox> boxes;
    // Runs while a box is "shown", before it is dismissed.
    std::function<void(const ShownBox &)> on_box;
    std::unique_ptr<VardekApp> app;

    template <class W> W *find(const char *name) const
    {
        return root.findChild<W *>(QString::fromLatin1(name));
    }
    QString status() const;
    const ShownBox &last_box() const { return boxes.constLast(); }
    // The one box shown since the last call, or an invalid box when not exactly one.
    ShownBox take_box();

    // Opens the chosen port as a step of a test's setting up: throws, with
    // what the window said, when it does not open.
    void open_port();

    void set_text(const char *entry, const QString &text) const;
    void click(const char *button) const;
};
