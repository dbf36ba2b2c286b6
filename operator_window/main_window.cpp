#include "main_window.h"

#include "form_widgets.h"
#include "message_fields.h"
#include "send_progress.h"

#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

using namespace Qt::StringLiterals;
using device_link::MessageField;
namespace fields = device_link::fields;

const QString VardekApp::no_port_placeholder = u"无可用串口"_s;

namespace {

constexpr int wheel_notch = 120;
// What a control brought into view shows around it: its group's edge, or the next row's top.
constexpr int focus_margin = 10;

const QStringList baud_rates{u"9600"_s,   u"19200"_s,  u"38400"_s,  u"57600"_s,
                             u"115200"_s, u"230400"_s, u"460800"_s, u"921600"_s};

QGroupBox *group(const QString &title, const char *name, QWidget *parent)
{
    auto *box = new QGroupBox(title, parent);
    box->setObjectName(QString::fromLatin1(name));
    return box;
}

QLabel *label(const QString &text, QWidget *buddy)
{
    auto *l = new QLabel(text);
    l->setBuddy(buddy);
    return l;
}

// The grid inside a labelled frame, on an inner frame with 5 pixels of margin.
QGridLayout *inner_grid(QGroupBox *frame, const char *name)
{
    auto *frame_layout = new QVBoxLayout(frame);
    frame_layout->setContentsMargins(5, 5, 5, 5);
    auto *inner = new QWidget(frame);
    inner->setObjectName(QString::fromLatin1(name));
    frame_layout->addWidget(inner);
    auto *grid = new QGridLayout(inner);
    grid->setHorizontalSpacing(10);
    return grid;
}

// A label next to the control it names, closer to it than to anything else.
QHBoxLayout *labelled(const QString &text, QWidget *control)
{
    auto *pair = new QHBoxLayout;
    pair->setSpacing(5);
    pair->addWidget(label(text, control));
    pair->addWidget(control, 1);
    return pair;
}

void setup_entry(QLineEdit *entry, const char *name, const MessageField &field)
{
    entry->setObjectName(QString::fromLatin1(name));
    entry->setAccessibleName(field.label.toString());
    if (field.secret)
        entry->setEchoMode(QLineEdit::Password);
}

QString label_text(const MessageField &field)
{
    return field.label.toString() + u':';
}

void setup_button(QPushButton *button, const char *name, const QString &text, VardekApp *app,
                  void (VardekApp::*handler)())
{
    button->setObjectName(QString::fromLatin1(name));
    button->setText(text);
    button->setAutoDefault(false);
    QObject::connect(button, &QPushButton::clicked, app, handler);
}

// A row with its button at the right end.
QHBoxLayout *right_aligned(QPushButton *button)
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    row->addWidget(button);
    return row;
}

// A drop-down's line edit, made when it first takes typed text, joins the focus
// chain at its end, where Shift+Tab reaches the drop-down out of turn: it
// belongs right after it. Qt 6.4's setTabOrder breaks the chain for a widget
// whose focus proxy is its parent, as the line edit's is, so the line edit
// goes without its proxy meanwhile.
void put_line_edit_after(QComboBox *combo)
{
    QLineEdit *typed = combo->lineEdit();
    typed->setFocusProxy(nullptr);
    QWidget::setTabOrder(combo, typed);
    typed->setFocusProxy(combo);
}

// The focus moved on by the keyboard or by the program, not returning with the
// window or from a drop-down's list, nor following a click on what is in view.
bool focus_moved_on(const QFocusEvent *event)
{
    switch (event->reason()) {
    case Qt::MouseFocusReason:
    case Qt::ActiveWindowFocusReason:
    case Qt::PopupFocusReason: return false;
    default: return true;
    }
}

} // namespace

void show_message_box(QWidget *parent, MessageKind kind, const QString &title, const QString &message)
{
    QMessageBox::Icon icon = QMessageBox::Information;
    switch (kind) {
    case MessageKind::error: icon = QMessageBox::Critical; break;
    case MessageKind::warning: icon = QMessageBox::Warning; break;
    case MessageKind::info: break;
    }
    QMessageBox box(icon, title, message, QMessageBox::Ok, parent);
    box.exec();
}

VardekApp::VardekApp(QWidget *root, VardekSeams seams)
    : QObject(root), seams_(std::move(seams)), root(root), turns_(root), status_bar(new StatusLine),
      canvas_frame(new CanvasFrame), scrollable_frame(new QWidget), port_combo(new FittingComboBox(9, 15)),
      baud_combo(new FittingComboBox(7, 7)), open_button(new QPushButton), close_button(new QPushButton),
      refresh_button(new QPushButton), wifi_ssid_entry(new QLineEdit), wifi_pwd_entry(new QLineEdit),
      wifi_send_button(new QPushButton), asr_uri_entry(new QLineEdit), llm_url_entry(new QLineEdit),
      llm_api_key_entry(new QLineEdit), llm_model_entry(new QLineEdit), tts_url_entry(new QLineEdit),
      deploy_send_button(new QPushButton), text_to_send(new FreeTextBox), send_button(new QPushButton),
      status_var(status_bar), port_var(port_combo), baud_var(baud_combo), wifi_ssid_var(wifi_ssid_entry),
      wifi_pwd_var(wifi_pwd_entry), asr_uri_var(asr_uri_entry), llm_url_var(llm_url_entry),
      llm_api_key_var(llm_api_key_entry), llm_model_var(llm_model_entry), tts_url_var(tts_url_entry)
{
    root->setWindowTitle(u"Kelvaro"_s);
    root->resize(600, 500);
    status_var.set(u"状态: 未连接"_s);
    build_form();
    apply(Arrangement::disconnected_at_start);

    // The close request runs on_closing; wheel turns anywhere in the window scroll
    // the form, and so does the focus moving to a control out of view.
    root->installEventFilter(this);
    qApp->installEventFilter(this);
}

VardekApp::~VardekApp() = default;

void VardekApp::build_form()
{
    auto *window_layout = new QVBoxLayout(root);
    window_layout->setContentsMargins(0, 0, 0, 0);
    window_layout->setSpacing(0);
    window_layout->addWidget(build_canvas_frame(), 1);
    window_layout->addLayout(build_status_bar());

    auto *form = new QVBoxLayout(scrollable_frame);
    form->setContentsMargins(10, 10, 10, 5);
    form->setSpacing(15);
    form->addWidget(build_control_frame());
    form->addWidget(build_wifi_set_frame());
    form->addWidget(build_deploy_set_frame());
    form->addWidget(build_data_frame(), 1);
    canvas_frame->setWidget(scrollable_frame);
}

QWidget *VardekApp::build_canvas_frame()
{
    canvas_frame->setObjectName(u"canvas_frame"_s);
    canvas_frame->setFrameShape(QFrame::NoFrame);
    canvas_frame->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    canvas_frame->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    canvas_frame->setFocusPolicy(Qt::NoFocus);
    // The form always spans the view: horizontally it takes exactly the
    // viewport's width, vertically it keeps its natural height and scrolls.
    canvas_frame->setWidgetResizable(true);
    scrollable_frame->setObjectName(u"scrollable_frame"_s);
    scrollable_frame->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::MinimumExpanding);
    return canvas_frame;
}

QLayout *VardekApp::build_status_bar()
{
    status_bar->setObjectName(u"status_bar"_s);
    status_bar->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    status_bar->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    auto *status_row = new QHBoxLayout;
    status_row->setContentsMargins(2, 2, 2, 2);
    status_row->addWidget(status_bar);
    return status_row;
}

QWidget *VardekApp::build_control_frame()
{
    auto *control_frame = group(u"串口设置"_s, "control_frame", scrollable_frame);
    // One row: each label and the three buttons closer together than to the rest,
    // so that the port takes all the width left; the baud rate keeps its seven digits.
    auto *control_row = new QHBoxLayout(control_frame);
    control_row->setContentsMargins(5, 5, 5, 5);
    control_row->setSpacing(10);
    port_combo->setObjectName(u"port_combo"_s);
    port_combo->setAccessibleName(u"串口"_s);
    control_row->addLayout(labelled(u"串口:"_s, port_combo), 1);
    populate_serial_ports();
    baud_combo->setObjectName(u"baud_combo"_s);
    baud_combo->setAccessibleName(u"波特率"_s);
    baud_combo->addItems(baud_rates);
    baud_var.set(u"9600"_s);
    control_row->addLayout(labelled(u"波特率:"_s, baud_combo));
    setup_button(open_button, "open_button", u"打开串口"_s, this, &VardekApp::open_serial_port);
    setup_button(close_button, "close_button", u"关闭串口"_s, this, &VardekApp::close_serial_port);
    setup_button(refresh_button, "refresh_button", u"刷新列表"_s, this, &VardekApp::populate_serial_ports);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(5);
    for (QPushButton *button : {open_button, close_button, refresh_button})
        buttons->addWidget(button);
    control_row->addLayout(buttons);
    return control_frame;
}

QWidget *VardekApp::build_wifi_set_frame()
{
    auto *wifi_set_frame = group(u"WIFI设置"_s, "wifi_set_frame", scrollable_frame);
    auto *wifi_grid = inner_grid(wifi_set_frame, "wifi_input_frame");
    setup_entry(wifi_ssid_entry, "wifi_ssid_entry", fields::wifi_ssid);
    setup_entry(wifi_pwd_entry, "wifi_pwd_entry", fields::wifi_pwd);
    for (QLineEdit *entry : {wifi_ssid_entry, wifi_pwd_entry})
        entry->setMinimumWidth(chars_wide(entry, 20));
    wifi_grid->addWidget(label(label_text(fields::wifi_ssid), wifi_ssid_entry), 0, 0);
    wifi_grid->addWidget(wifi_ssid_entry, 0, 1);
    wifi_grid->addWidget(label(label_text(fields::wifi_pwd), wifi_pwd_entry), 0, 2);
    wifi_grid->addWidget(wifi_pwd_entry, 0, 3);
    setup_button(wifi_send_button, "wifi_send_button", u"发送WIFI配置"_s, this, &VardekApp::send_wifi);
    wifi_grid->addWidget(wifi_send_button, 0, 4);
    wifi_grid->setColumnStretch(1, 1);
    wifi_grid->setColumnStretch(3, 1);
    return wifi_set_frame;
}

QWidget *VardekApp::build_deploy_set_frame()
{
    auto *deploy_set_frame = group(u"部署设置"_s, "deploy_set_frame", scrollable_frame);
    auto *deploy_layout = new QVBoxLayout(deploy_set_frame);
    deploy_layout->setSpacing(10);
    const auto labelled_row = [&](QLineEdit *entry, const char *name, const MessageField &field) {
        setup_entry(entry, name, field);
        auto *row = new QHBoxLayout;
        row->addWidget(label(label_text(field), entry));
        row->addWidget(entry, 1);
        deploy_layout->addLayout(row);
    };
    labelled_row(asr_uri_entry, "asr_uri_entry", fields::asr_uri);

    auto *llm_frame = group(u"大语言模型(llm)"_s, "llm_frame", deploy_set_frame);
    deploy_layout->addWidget(llm_frame);
    auto *llm_grid = inner_grid(llm_frame, "llm_input_frame");
    llm_grid->setVerticalSpacing(6);
    int llm_row = 0;
    for (auto [entry, name, field] : {std::tuple{llm_url_entry, "llm_url_entry", fields::llm_url},
                                      std::tuple{llm_api_key_entry, "llm_api_key_entry", fields::llm_api_key},
                                      std::tuple{llm_model_entry, "llm_model_entry", fields::llm_model}}) {
        setup_entry(entry, name, field);
        llm_grid->addWidget(label(label_text(field), entry), llm_row, 0, Qt::AlignLeft);
        llm_grid->addWidget(entry, llm_row, 1);
        ++llm_row;
    }
    llm_grid->setColumnStretch(1, 1);

    labelled_row(tts_url_entry, "tts_url_entry", fields::tts_url);
    setup_button(deploy_send_button, "deploy_send_button", u"发送部署配置"_s, this, &VardekApp::send_deploy);
    deploy_layout->addLayout(right_aligned(deploy_send_button));
    return deploy_set_frame;
}

QWidget *VardekApp::build_data_frame()
{
    auto *data_frame = group(u"发送数据 (GBK编码)"_s, "data_frame", scrollable_frame);
    auto *data_layout = new QVBoxLayout(data_frame);
    text_to_send->setObjectName(u"text_to_send"_s);
    text_to_send->setAccessibleName(data_frame->title());
    data_layout->addWidget(text_to_send, 1);
    setup_button(send_button, "send_button", u"发送数据"_s, this, &VardekApp::send_data);
    data_layout->addLayout(right_aligned(send_button));
    return data_frame;
}

void VardekApp::apply(Arrangement arrangement)
{
    // While the link opens or sends, nothing may start another action, nor
    // change what the status line is about to name.
    const bool working = arrangement == Arrangement::opening || arrangement == Arrangement::sending;
    const bool connected = arrangement == Arrangement::connected;
    open_button->setEnabled(!connected && !working);
    close_button->setEnabled(connected);
    wifi_send_button->setEnabled(connected);
    deploy_send_button->setEnabled(connected);
    send_button->setEnabled(connected);
    for (QComboBox *combo : {port_combo, baud_combo}) {
        combo->setEnabled(!connected && !working);
        if (arrangement == Arrangement::disconnected_after_close) {
            combo->setEditable(true);
            put_line_edit_after(combo);
        }
    }
    refresh_button->setEnabled(!working);
    // The text sent is cleared once it has gone: nothing typed meanwhile may go with it.
    text_to_send->setReadOnly(arrangement == Arrangement::sending);
    if (arrangement == Arrangement::disconnected_at_start
        || arrangement == Arrangement::disconnected_after_close)
        disconnected_ = arrangement;
}

void VardekApp::keep_focus()
{
    // A focused control that is disabled would hand the focus to the next
    // one, scrolling the form to it; the window holds it meanwhile instead.
    focus_before_ = QApplication::focusWidget();
    if (focus_before_ && root->isAncestorOf(focus_before_))
        root->setFocus(Qt::OtherFocusReason);
    else
        focus_before_ = nullptr;
}

void VardekApp::restore_focus()
{
    QWidget *const before = std::exchange(focus_before_, nullptr);
    // Unless the operator has put it somewhere meanwhile.
    QWidget *const now = QApplication::focusWidget();
    if (!before || (now && now != root && root->isAncestorOf(now)))
        return;
    // Where a disabled control would have passed the focus on: the next one that takes it.
    QWidget *next = before;
    while (!next->isEnabled() || !next->isVisibleTo(root) || !(next->focusPolicy() & Qt::TabFocus)) {
        next = next->nextInFocusChain();
        if (next == before || !root->isAncestorOf(next))
            return;
    }
    next->setFocus(Qt::OtherFocusReason);
}

void VardekApp::show_error(const QString &title, const QString &message)
{
    seams_.show_message(root, MessageKind::error, title, message);
}

void VardekApp::show_warning(const QString &title, const QString &message)
{
    seams_.show_message(root, MessageKind::warning, title, message);
}

void VardekApp::show_info(const QString &title, const QString &message)
{
    seams_.show_message(root, MessageKind::info, title, message);
}

bool VardekApp::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Close && watched == root) {
        // A port that never finishes opening must not keep the window.
        if (serial_port && serial_port->busy() && !serial_port->is_open()) {
            abandon_opening();
            return false;
        }
        if (!turns_.request_close()) {
            // The send or the drain under way ends first, then the port closes.
            if (serial_port)
                serial_port->cancel();
            event->ignore();
            return true;
        }
        if (port_is_open()) {
            on_closing();
            event->ignore();
            return true;
        }
        return false;
    }
    if (event->type() == QEvent::FocusIn && focus_moved_on(static_cast<QFocusEvent *>(event))) {
        auto *widget = qobject_cast<QWidget *>(watched);
        if (widget && scrollable_frame->isAncestorOf(widget))
            scroll_into_view(widget);
    }
    if (event->type() == QEvent::Wheel) {
        auto *widget = qobject_cast<QWidget *>(watched);
        if (widget && (widget == root || root->isAncestorOf(widget))) {
            // The form does not scroll under a running handler's progress dialog.
            if (!turns_.running())
                on_mousewheel(static_cast<QWheelEvent *>(event)->angleDelta().y());
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void VardekApp::scroll_into_view(QWidget *control)
{
    // Not ensureWidgetVisible: for the text box it brings only the cursor's line into view.
    const QRect whole(control->mapTo(scrollable_frame, QPoint()), control->size());
    canvas_frame->ensureVisible(whole.left(), whole.bottom(), 0, focus_margin);
    // Last, so that a control taller than the view shows its top.
    canvas_frame->ensureVisible(whole.left(), whole.top(), 0, focus_margin);
}

void VardekApp::on_mousewheel(int angle_delta)
{
    // One unit per notch of 120; finer wheels add up until they make a notch.
    if ((angle_delta > 0) != (wheel_residual_ > 0))
        wheel_residual_ = 0;
    wheel_residual_ += angle_delta;
    const int units = -wheel_residual_ / wheel_notch;
    wheel_residual_ += units * wheel_notch;
    QScrollBar *bar = canvas_frame->verticalScrollBar();
    bar->setValue(bar->value() + units * bar->singleStep());
}
