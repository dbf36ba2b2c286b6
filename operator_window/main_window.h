#pragma once

#include "handler_turn.h"
#include "port_link.h"
#include "text_var.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

class CanvasFrame;
class FittingComboBox;
class FreeTextBox;
class StatusLine;
class QLayout;
class QLineEdit;
class QPushButton;
class QWidget;
class SendProgress;

enum class MessageKind { error, warning, info };

// Shows a modal box with one OK button and returns once it is dismissed.
void show_message_box(QWidget *parent, MessageKind kind, const QString &title, const QString &message);

// What the window asks of the world outside it; tests put their own in.
struct VardekSeams {
    std::function<QStringList()> list_ports = device_link::list_port_names;
    std::function<std::unique_ptr<device_link::PortConnection>(const QString &, qint32,
                                                               std::chrono::milliseconds)>
        open_port = device_link::PortLink::open_connection;
    std::function<void(QWidget *, MessageKind, const QString &, const QString &)> show_message =
        show_message_box;
    std::chrono::milliseconds write_stall_timeout = device_link::PortConnection::default_stall_timeout;
};

// The operator's window: builds the form on `root` and handles its events.
class VardekApp : public QObject {
    Q_OBJECT

public:
    static const QString no_port_placeholder;

    explicit VardekApp(QWidget *root, VardekSeams seams = {});
    ~VardekApp() override;

    // Connection controls.
    void populate_serial_ports();
    void open_serial_port();
    void close_serial_port();
    void on_closing();

    // Send actions.
    void send_wifi();
    void send_deploy();
    void send_data();

    // Whether an action is under way: the link opening, sending or closing,
    // or a handler's message box.
    bool busy() const { return turns_.running(); }

    void show_error(const QString &title, const QString &message);
    void show_warning(const QString &title, const QString &message);
    void show_info(const QString &title, const QString &message);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The two of the operator's design, the two it passes through while the
    // link works, and the two forms of Disconnected.
    enum class Arrangement { disconnected_at_start, opening, connected, sending, disconnected_after_close };

    // The form, one function per group from top to bottom.
    void build_form();
    QWidget *build_canvas_frame();
    QLayout *build_status_bar();
    QWidget *build_control_frame();
    QWidget *build_wifi_set_frame();
    QWidget *build_deploy_set_frame();
    QWidget *build_data_frame();

    void apply(Arrangement arrangement);
    bool port_is_open() const { return serial_port && serial_port->is_open(); }
    // Asks the link, and runs `then` with its answer; the handler's turn
    // goes on until then, and progress_, if set, shows meanwhile.
    void ask_link(HandlerTurns::Turn &turn, const std::function<void()> &request,
                  std::function<void(const device_link::LinkOutcome &)> then);
    // serial_port holds nothing from now on.
    void drop_link();
    // Parks the focus on the window while an arrangement disables controls,
    // and gives it back once that is over.
    void keep_focus();
    void restore_focus();
    // The end of an opening, with the link's answer.
    void opened(const QString &port, qint32 baud, const device_link::LinkOutcome &outcome);
    void on_mousewheel(int angle_delta);
    // Scrolls the form so that the control is in view, whole where it fits.
    void scroll_into_view(QWidget *control);
    // The shared guard of the send actions: true when a port is open,
    // otherwise it tells the operator and the send stops.
    bool ensure_port_open();
    // Sends what `encode` makes (about `size` bytes, for the progress
    // dialog until the link reports) through serial_port, encoded on the
    // port's thread, then runs `sent` with the outcome, its box shown by the
    // caller; a handler's turn ends after it.
    void write_to_port(HandlerTurns::Turn &turn, std::function<QByteArray()> encode, qsizetype size,
                       std::function<void(const device_link::LinkOutcome &)> sent);
    // close_serial_port's work, also run by on_closing within its own turn.
    void close_port(HandlerTurns::Turn &turn);
    // A close request while the port opens: the window goes at once, and
    // the opening is left to its thread.
    void abandon_opening();

    // The form's fields keep the names the operator's design gives them
    // (root, serial_port, port_combo, status_var, ...); every other private
    // member ends in an underscore.
    VardekSeams seams_;
    QWidget *const root;
    std::unique_ptr<device_link::PortLink> serial_port;
    int wheel_residual_ = 0;
    HandlerTurns turns_;
    Arrangement disconnected_ = Arrangement::disconnected_at_start; // the form Disconnected has now
    std::function<void(const device_link::LinkOutcome &)> then_;    // what the link's answer goes to
    std::unique_ptr<SendProgress> progress_;                        // during a send or a drain
    QPointer<QWidget> focus_before_;

    StatusLine *const status_bar;
    CanvasFrame *const canvas_frame;
    QWidget *const scrollable_frame;
    // The port takes the row's spare width: at least a short name such as COM10 or
    // /dev/ttyS0, and /dev/ttyUSB0 from the starting size. Seven digits hold every
    // listed baud rate and a typed one above a million (see the constructor).
    FittingComboBox *const port_combo;
    FittingComboBox *const baud_combo;
    QPushButton *const open_button;
    QPushButton *const close_button;
    QPushButton *const refresh_button;
    QLineEdit *const wifi_ssid_entry;
    QLineEdit *const wifi_pwd_entry;
    QPushButton *const wifi_send_button;
    QLineEdit *const asr_uri_entry;
    QLineEdit *const llm_url_entry;
    QLineEdit *const llm_api_key_entry;
    QLineEdit *const llm_model_entry;
    QLineEdit *const tts_url_entry;
    QPushButton *const deploy_send_button;
    FreeTextBox *const text_to_send;
    QPushButton *const send_button;

    // Each value lives in its control; these read and write it there.
    TextVar status_var;
    TextVar port_var;
    TextVar baud_var;
    TextVar wifi_ssid_var;
    TextVar wifi_pwd_var;
    TextVar asr_uri_var;
    TextVar llm_url_var;
    TextVar llm_api_key_var;
    TextVar llm_model_var;
    TextVar tts_url_var;
};
