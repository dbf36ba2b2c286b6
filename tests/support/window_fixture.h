#pragma once

#include "main_window.h"

#include "line_device.h"
#include "loop_ticks.h"

#include <QList>
#include <QString>
#include <QStringList>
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

// How a button is pressed: with the mouse, with Space while it has the focus,
// or through its accessibility action as a screen reader does, whose click
// comes a moment later.
enum class Press { mouse, key, accessibility };
void press(QAbstractButton *button, Press how);

// The window on its own root, in the arrangement a test needs, reached as
// the operator reaches it: the port list and the message boxes are replaced
// so that nothing modal ever waits for a person (with `system_boxes`, the
// boxes are the real ones), and a port of the test's own device
// (plug_device()) is listed first, opened, and closed again for
// `after_close`. At start there is no device.
class WindowFixture {
public:
    enum class Arrangement {
        at_start,
        plugged_in, // at start, the device's port listed but not opened
        connected,
        after_close,
    };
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
        // The system's own port list in place of `ports`.
        bool system_ports = false;
    };

    WindowFixture() : WindowFixture(Setting{}) {}
    explicit WindowFixture(const Setting &setting);
    explicit WindowFixture(Arrangement arrangement) : WindowFixture(Setting{.arrangement = arrangement}) {}
    // Waits for the window's port threads to end, which would otherwise
    // outlive the test, and the process.
    ~WindowFixture();
    WindowFixture(const WindowFixture &) = delete;
    WindowFixture &operator=(const WindowFixture &) = delete;

    std::unique_ptr<LineDevice> device;
    // What the port list answers the window.
    QStringList ports;
    QList<ShownBox> boxes;
    // Runs while a box is "shown", before it is dismissed.
    std::function<void(const ShownBox &)> on_box;
    // Runs as the window opens a port, on the link's thread, before the
    // system is asked; may throw in its place.
    std::function<void()> on_open;
    QWidget root;
    std::unique_ptr<VardekApp> app;
    // The status line once connected.
    QString connected_status;

    template <class W> W *find(const char *name) const
    {
        return root.findChild<W *>(QString::fromLatin1(name));
    }
    QString status() const;
    // The one box shown since the last call, or an invalid box when not exactly one.
    ShownBox take_box();
    void set_text(const char *entry, const QString &text) const;
    QString text_box() const;
    // Whether the form takes input, as it does not during a send.
    bool form_enabled() const;
    // The send's progress dialog while it is there, and its 取消.
    QProgressDialog *dialog() const;
    bool dialog_up() const;
    QPushButton *cancel_button() const;

    // Shows the window at its starting size as the active window, so that
    // it takes the keyboard; false when the platform did not make it so.
    [[nodiscard]] bool show_active();
    // Opens the chosen port as a step of a test's setting up: throws, with
    // what the window said, when it does not open.
    void open_port();

    // Presses the button (by its click(), or as `how` says) and waits for
    // what the press started to end, with its box: the link answers in its
    // own time. During a send the window's event loop must turn all along,
    // as the operator sees it: a gap of 200 ms or more between two of its
    // turns fails the press (but in the QEMU guest, whose emulated
    // processor makes any work slow, where the gap only goes to the log).
    void click(const char *button);
    void click(const char *button, Press how);
    static constexpr std::chrono::milliseconds longest_gap_allowed{200};

    // The one wait of the window's tests: turns the event loop until the
    // operator would see `seen` (a box, the status line, the window gone),
    // and throws, naming `what`, when that has not come after `wait`.
    void await(const char *what, const std::function<bool()> &seen,
               std::chrono::milliseconds wait = std::chrono::seconds(60)) const;
    // Whether an action is under way.
    bool busy() const { return app->busy(); }

private:
    void pressed(QPushButton *button, const std::function<void()> &press);

    LoopTicks *pressing_ = nullptr; // measuring a press's gaps
};

// The lines the box's layout has made of its first paragraph.
QStringList laid_out_lines(const QPlainTextEdit *box);
// Words of one to twelve letters, `count` of them, one space between each two.
QString paragraph_of_words(int count);
// Whether the box has made more than one line of its first paragraph, each
// ending between two words.
bool wraps_between_words(const QPlainTextEdit *box);
