#pragma once

#include "main_window.h"

#ifdef Q_OS_WIN
#include "relay_device.h"
#else
#include "pty_device.h"
#endif

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>

class QAbstractButton;
class QPlainTextEdit;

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
    // Runs as the window opens a port, before the system is asked; may throw
    // in its place.
    std::function<void()> on_open;
    std::unique_ptr<VardekApp> app;

    template <class W> W *find(const char *name) const
    {
        return root.findChild<W *>(QString::fromLatin1(name));
    }
    QString status() const;
    const ShownBox &last_box() const { return boxes.constLast(); }
    // The one box shown since the last call, or an invalid box when not exactly one.
    ShownBox take_box();

    // Shows the window at its starting size as the active window, so that
    // it takes the keyboard; false when the platform did not make it so.
    [[nodiscard]] bool show_active();

    // Opens the chosen port as a step of a test's setting up: throws, with
    // what the window said, when it does not open.
    void open_port();

    void set_text(const char *entry, const QString &text) const;
    void click(const char *button) const;
};

// How a button is pressed: with the mouse, with Space while it has the focus,
// or through its accessibility action as a screen reader does, whose click
// comes a moment later.
enum class Press { mouse, key, accessibility };
void press(QAbstractButton *button, Press how);

// The device on this platform's line: a pseudo-terminal, or under Wine the
// relay's pseudo-terminal behind COM1 (tests/wine).
#ifdef Q_OS_WIN
using TestDevice = RelayDevice;
inline QString port_name_of(const RelayDevice &device)
{
    return device.port_name();
}
#else
using TestDevice = PtyDevice;
inline QString port_name_of(const PtyDevice &device)
{
    return device.slave_path();
}
#endif

// A window whose port is open on the test's own device.
struct ConnectedWindow {
    struct Setting {
        QString baud = QString::number(115200);
        bool shown = false;
        std::chrono::milliseconds stall_timeout = device_link::PortConnection::default_stall_timeout;
    };

    ConnectedWindow() : ConnectedWindow(Setting{}) {}
    explicit ConnectedWindow(const Setting &setting);

    TestDevice device;
    WindowHarness w;
    QString connected_status;
};

// The lines the box's layout has made of its first paragraph.
QStringList laid_out_lines(const QPlainTextEdit *box);
// Words of one to twelve letters, `count` of them, one space between each two.
QString paragraph_of_words(int count);
// Whether the box has made more than one line of its first paragraph, each
// ending between two words.
bool wraps_between_words(const QPlainTextEdit *box);
