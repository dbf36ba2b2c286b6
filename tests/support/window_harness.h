#pragma once

#include "main_window.h"

#include "line_device.h"
#include "loop_ticks.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>

class QAbstractButton;
class QPlainTextEdit;
class QProgressDialog;
class QPushButton;

// A box the window asked to show, with what the window looked like meanwhile.
struct ShownBox {
    MessageKind kind;
    QString title;
    QString text;
    QString status;
    QString text_box;
};

// The window on its own root, with the port list and the message boxes
// replaced so nothing modal ever waits for a person; with `system_boxes`,
// the boxes are the real ones.
class WindowHarness {
public:
    explicit WindowHarness(
        QStringList port_names = {},
        std::chrono::milliseconds write_stall_timeout = device_link::PortConnection::default_stall_timeout,
        bool system_boxes = false);
    // Waits for the window's port threads to end, which would otherwise
    // outlive the test, and the process.
    ~WindowHarness();
    WindowHarness(const WindowHarness &) = delete;
    WindowHarness &operator=(const WindowHarness &) = delete;

    QWidget root;
    QStringList ports;
    QList<ShownBox> boxes;
    // Runs while a box is "shown", before it is dismissed.
    std::function<void(const ShownBox &)> on_box;
    // Runs as the window opens a port, on the opening's thread, before the
    // system is asked; may throw in its place.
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
    // Presses the button and waits for what the press started to end, with
    // its box: the link answers on its own time. During a send the window's
    // event loop must turn all along, as the operator sees it: a gap of
    // 200 ms or more between two of its turns fails the click (but in the
    // QEMU guest, whose emulated processor makes any work slow, where the
    // gap only goes to the log).
    void click(const char *button);
    static constexpr std::chrono::milliseconds longest_gap_allowed{200};
    // Waits until no action is under way; false when one still is after `wait`.
    [[nodiscard]] bool settle(std::chrono::milliseconds wait = std::chrono::seconds(60)) const;
};

// How a button is pressed: with the mouse, with Space while it has the focus,
// or through its accessibility action as a screen reader does, whose click
// comes a moment later.
enum class Press { mouse, key, accessibility };
void press(QAbstractButton *button, Press how);

// The window in the arrangement a test needs, reached as the operator
// reaches it: a port of the test's own device (plug_device()) opened, and
// closed again for `after_close`. At start there is no device.
struct WindowFixture {
    enum class Arrangement { at_start, connected, after_close };
    struct Setting {
        Arrangement arrangement = Arrangement::connected;
        // Listed after the device's port, where there is one.
        QStringList ports{};
        QString baud = QString::number(115200);
        bool shown = false;
        std::chrono::milliseconds stall_timeout = device_link::PortConnection::default_stall_timeout;
        LineDevice::Kind kind = LineDevice::Kind::uart;
        // The real message boxes, as the program shows them (at start only).
        bool system_boxes = false;
    };

    WindowFixture() : WindowFixture(Setting{}) {}
    explicit WindowFixture(const Setting &setting);

    // The send's progress dialog while it is there, and its 取消.
    QProgressDialog *dialog() const;
    bool dialog_up() const;
    QPushButton *cancel_button() const;
    // Whether the form takes input, as it does not during a send.
    bool form_enabled() const;
    QString text_box() const;

    std::unique_ptr<LineDevice> device;
    WindowHarness w;
    // The status line once connected.
    QString connected_status;
};

// The lines the box's layout has made of its first paragraph.
QStringList laid_out_lines(const QPlainTextEdit *box);
// Words of one to twelve letters, `count` of them, one space between each two.
QString paragraph_of_words(int count);
// Whether the box has made more than one line of its first paragraph, each
// ending between two words.
bool wraps_between_words(const QPlainTextEdit *box);
