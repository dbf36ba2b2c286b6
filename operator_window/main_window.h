#pragma once

#include "form_widgets.h"
#include "port_connection.h"
#include "text_var.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

class SendProgress;

enum class MessageKind { error, warning, info };

// Shows a modal box with one OK button and returns once it is dismissed.
void show_message_box(QWidget *parent, MessageKind kind, const QString &title, const QString &message);

// What the window asks of the world outside it; tests put their own in.
struct VardekSeams {
    std::function<QStringList()> list_ports = device_link::list_port_names;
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

    void show_error(const QString &title, const QString &message);
    void show_warning(const QString &title, const QString &message);
    void show_info(const QString &title, const QString &message);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class HandlerTurn;
    enum class Arrangement { disconnected_at_start, connected, disconnected_after_close };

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
    void on_mousewheel(int angle_delta);
    // The shared guard of the send actions: true when a port is open,
    // otherwise it tells the operator and the send stops.
    bool ensure_port_open();
    // Writes through serial_port, keeping the window alive meanwhile.
    void write_to_port(const QByteArray &bytes);
    // close_serial_port's work, also run by on_closing within its own turn.
    void close_port();

    VardekSeams seams_;
    QWidget *const root;
    std::unique_ptr<device_link::PortConnection> serial_port;
    int wheel_residual_ = 0;
    // One handler at a time (HandlerTurn). A close request while one runs
    // cancels the send under way and closes once the handler has ended.
    bool handler_running_ = false;
    bool close_requested_ = false;
    SendProgress *send_progress_ = nullptr;

    StatusLine *const status_bar = new StatusLine;
    CanvasFrame *const canvas_frame = new CanvasFrame;
    QWidget *const scrollable_frame = new QWidget;
    // The port takes the row's spare width: at least a short name such as COM10 or
    // /dev/ttyS0, and /dev/ttyUSB0 from the starting size. Seven digits hold every
    // listed baud rate and a typed one above a million.
    FittingComboBox *const port_combo = new FittingComboBox(9, 15);
    FittingComboBox *const baud_combo = new FittingComboBox(7, 7);
    QPushButton *const open_button = new QPushButton;
    QPushButton *const close_button = new QPushButton;
    QPushButton *const refresh_button = new QPushButton;
    QLineEdit *const wifi_ssid_entry = new QLineEdit;
    QLineEdit *const wifi_pwd_entry = new QLineEdit;
    QPushButton *const wifi_send_button = new QPushButton;
    QLineEdit *const asr_uri_entry = new QLineEdit;
    QLineEdit *const llm_url_entry = new QLineEdit;
    QLineEdit *const llm_api_key_entry = new QLineEdit;
    QLineEdit *const llm_model_entry = new QLineEdit;
    QLineEdit *const tts_url_entry = new QLineEdit;
    QPushButton *const deploy_send_button = new QPushButton;
    QPlainTextEdit *const text_to_send = new SizedTextBox;
    QPushButton *const send_button = new QPushButton;

    // Each value lives in its control; these read and write it there.
    TextVar status_var{status_bar};
    TextVar port_var{port_combo};
    TextVar baud_var{baud_combo};
    TextVar wifi_ssid_var{wifi_ssid_entry};
    TextVar wifi_pwd_var{wifi_pwd_entry};
    TextVar asr_uri_var{asr_uri_entry};
    TextVar llm_url_var{llm_url_entry};
    TextVar llm_api_key_var{llm_api_key_entry};
    TextVar llm_model_var{llm_model_entry};
    TextVar tts_url_var{tts_url_entry};
};
