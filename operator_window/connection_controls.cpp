#include "main_window.h"

#include "form_widgets.h"
#include "port_opening.h"
#include "send_progress.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

using namespace Qt::StringLiterals;
using device_link::LinkFailure;
using device_link::PortConnection;
using device_link::PortError;
using device_link::PortSettingError;

namespace {

// How often the window looks whether the opening has ended, or a close request come.
constexpr std::chrono::milliseconds opening_poll{10};

// The busy cursor while the system opens the port, which for a Bluetooth COM
// port takes seconds; back to what it was however the opening ends.
class BusyCursor {
public:
    BusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor &) = delete;
    BusyCursor &operator=(const BusyCursor &) = delete;
};

} // namespace

std::unique_ptr<PortConnection> open_port_connection(const QString &port_name, qint32 baud_rate,
                                                     std::chrono::milliseconds stall_timeout)
{
    return std::make_unique<PortConnection>(port_name, baud_rate, stall_timeout);
}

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

void VardekApp::open_serial_port()
{
    const auto turn = turns_.take();
    if (!turn)
        return;
    const QString port = port_var.get();
    const QString baud_text = baud_var.get();
    if (port.isEmpty() || port == no_port_placeholder) {
        show_error(u"错误"_s, u"请选择一个有效的串口！"_s);
        return;
    }
    if (baud_text.isEmpty()) {
        show_error(u"错误"_s, u"请选择波特率！"_s);
        return;
    }
    try {
        const qint32 baud = device_link::parse_baud_rate(baud_text);
        serial_port = open_port(port, baud);
        if (!serial_port)
            return; // the window closes instead
        status_var.set(u"状态: 已连接到 %1 @ %2 bps"_s.arg(port, QString::number(baud)));
        apply(Arrangement::connected);
        show_info(u"成功"_s, u"串口 %1 已打开。"_s.arg(port));
    } catch (const PortSettingError &) {
        serial_port.reset();
        show_error(u"错误"_s, u"无效的波特率格式！"_s);
    } catch (const PortError &e) {
        serial_port.reset();
        show_error(u"打开串口失败"_s, u"错误: "_s + e.description());
    }
}

std::unique_ptr<PortConnection> VardekApp::open_port(const QString &port, qint32 baud)
{
    const BusyCursor busy;
    // The seam is copied: an opening the window leaves behind still runs it.
    device_link::PortOpening opening(
        port, [open = seams_.open_port, port, baud, stall = seams_.write_stall_timeout] {
            return open(port, baud, stall);
        });
    if (!opening.ended()) {
        // The window answers meanwhile; the other handlers, a second press of
        // 打开串口 among them, wait for their turn and so do nothing.
        QEventLoop loop;
        QTimer poll;
        poll.setInterval(opening_poll);
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (opening.ended() || turns_.closing())
                loop.quit();
        });
        poll.start();
        loop.exec();
    }
    // A close request ends the program at once, however long the system
    // still takes: the opening is left to its thread.
    if (turns_.closing())
        return nullptr;
    return opening.take();
}

void VardekApp::close_serial_port()
{
    const auto turn = turns_.take();
    if (turn)
        close_port();
}

void VardekApp::close_port()
{
    if (port_is_open()) {
        try {
            {
                // What is still queued goes out at the line's rate first.
                SendProgress progress(root, canvas_frame, serial_port->baud_rate(),
                                      SendProgress::Task::drain);
                serial_port->close(&progress);
            }
            status_var.set(u"状态: 未连接"_s);
            apply(Arrangement::disconnected_after_close);
            show_info(u"提示"_s, u"串口已关闭。"_s);
        } catch (const LinkFailure &e) {
            show_error(u"关闭串口失败"_s, u"错误: "_s + e.description());
        }
    }
    serial_port.reset();
}

void VardekApp::on_closing()
{
    const auto turn = turns_.take();
    if (!turn)
        return;
    if (port_is_open())
        close_port();
    turn.ends_in_closing();
}
