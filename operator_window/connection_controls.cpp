#include "main_window.h"

#include "form_widgets.h"
#include "send_progress.h"

#include <QGuiApplication>

using namespace Qt::StringLiterals;
using device_link::LinkOutcome;
using device_link::PortLink;
using device_link::PortSettingError;

namespace {

// One text for every refused setting, whether the parse or the port refused
// it: the operator's design fixes it in place of the port's own words
// (says::baud_not_integer, baud_too_large, baud_refused, line_refused).
void show_setting_refused(VardekApp &app)
{
    app.show_error(u"错误"_s, u"无效的波特率格式！"_s);
}

} // namespace

void VardekApp::populate_serial_ports()
{
    const auto turn = turns_.take();
    if (!turn)
        return;
    QStringList ports = seams_.list_ports();
    if (ports.isEmpty())
        ports.append(no_port_placeholder);
    port_combo->clear();
    port_combo->addItems(ports);
    port_var.set(ports.constFirst());
}

void VardekApp::ask_link(HandlerTurns::Turn &turn, const std::function<void()> &request,
                         std::function<void(const LinkOutcome &)> then)
{
    turn.hand_on();
    then_ = [this, then = std::move(then)](const LinkOutcome &outcome) {
        progress_.reset();
        then(outcome);
        turns_.end();
    };
    request();
}

void VardekApp::drop_link()
{
    // Freed later, as the link may be telling the window what it did right
    // now; its thread is told to end at once.
    if (!serial_port)
        return;
    serial_port->let_go();
    serial_port.release()->deleteLater();
}

void VardekApp::open_serial_port()
{
    auto turn = turns_.take();
    if (!turn)
        return;
    const QString port = port_var.get();
    const QString baud_text = baud_var.get();
    // Checked here first, in the operator's words, before the port could
    // name them (says::no_port_chosen, says::baud_missing).
    if (port.isEmpty() || port == no_port_placeholder) {
        show_error(u"错误"_s, u"请选择一个有效的串口！"_s);
        return;
    }
    if (baud_text.isEmpty()) {
        show_error(u"错误"_s, u"请选择波特率！"_s);
        return;
    }
    qint32 baud = 0;
    try {
        baud = device_link::parse_baud_rate(baud_text);
    } catch (const PortSettingError &) {
        show_setting_refused(*this);
        return;
    }
    serial_port = std::make_unique<PortLink>(seams_.write_stall_timeout, seams_.open_port);
    connect(serial_port.get(), &PortLink::finished, this, [this](const LinkOutcome &outcome) {
        if (const auto then = std::exchange(then_, {}))
            then(outcome);
    });
    connect(serial_port.get(), &PortLink::progress, this, [this](qsizetype done, qsizetype total) {
        if (progress_)
            progress_->update(done, total);
    });
    // The system may take seconds: a Bluetooth port connects to its device,
    // a sleeping USB device wakes. The boxes keep showing what is being opened.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    keep_focus();
    apply(Arrangement::opening);
    ask_link(
        turn, [&] { serial_port->open(port, baud); },
        [this, port, baud](const LinkOutcome &outcome) { opened(port, baud, outcome); });
}

void VardekApp::opened(const QString &port, qint32 baud, const LinkOutcome &outcome)
{
    QGuiApplication::restoreOverrideCursor();
    if (!outcome.done()) {
        drop_link();
        apply(disconnected_);
        restore_focus();
        if (outcome.kind == LinkOutcome::Kind::setting_error)
            show_setting_refused(*this);
        else
            show_error(u"打开串口失败"_s, u"错误: "_s + outcome.description);
        return;
    }
    status_var.set(u"状态: 已连接到 %1 @ %2 bps"_s.arg(port, QString::number(baud)));
    apply(Arrangement::connected);
    restore_focus();
    show_info(u"成功"_s, u"串口 %1 已打开。"_s.arg(port));
}

void VardekApp::abandon_opening()
{
    then_ = nullptr;
    drop_link();
    QGuiApplication::restoreOverrideCursor();
    turns_.end();
}

void VardekApp::close_serial_port()
{
    auto turn = turns_.take();
    if (turn)
        close_port(turn);
}

void VardekApp::close_port(HandlerTurns::Turn &turn)
{
    if (!port_is_open()) {
        drop_link();
        return;
    }
    // What is still queued goes out at the line's rate first.
    progress_ = std::make_unique<SendProgress>(root, canvas_frame, serial_port->baud_rate(),
                                               SendProgress::Task::drain, [this] { serial_port->cancel(); });
    ask_link(
        turn, [this] { serial_port->close(); },
        [this](const LinkOutcome &outcome) {
            // Dropped before the box: whatever the outcome, nothing is held any more.
            drop_link();
            if (!outcome.done()) {
                show_error(u"关闭串口失败"_s, u"错误: "_s + outcome.description);
                return;
            }
            status_var.set(u"状态: 未连接"_s);
            apply(Arrangement::disconnected_after_close);
            show_info(u"提示"_s, u"串口已关闭。"_s);
        });
}

void VardekApp::on_closing()
{
    auto turn = turns_.take_for_closing();
    if (!turn)
        return;
    if (port_is_open()) {
        // The window closes once the port has, and its box has been dismissed.
        turns_.close_after();
        close_port(turn);
    }
}
