/*
 * Sends the operator's WIFI settings, deployment settings and free text through the open port.
 * Each handler takes the turn, checks the port, trims and checks its input, then gives
 * write_to_port an encoder and a callback for the link's answer. write_to_port switches the form
 * to its sending arrangement and asks the link; once the answer comes, it restores the form and
 * the focus before the callback shows a box. A handler that returns early ends its turn through
 * the Turn's destructor.
 */
#include "main_window.h"

#include "device_messages.h"
#include "form_widgets.h"
#include "send_progress.h"
#include "unicode_text.h"

#include <QTextBlock>

using namespace Qt::StringLiterals;
using device_link::count_code_points;
using device_link::LinkFailure;
using device_link::LinkOutcome;
using device_link::trim;

namespace {

// The box's characters as typed: its lines joined by line feeds. toPlainText()
// would also turn each no-break space into a space. A line break inside a line
// (U+2028, Shift+Enter) looks like any other, so it goes out as a line feed too.
QString typed_text(const QPlainTextEdit *box)
{
    QString text;
    const QTextDocument *document = box->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        // The separator goes before each block but the first, so blocks "a", "" and "b" give
        // "a\n\nb" and nothing is added at the end.
        if (block != document->begin())
            text += u'\n';
        text += block.text();
    }
    text.replace(QChar::LineSeparator, u'\n');
    return text;
}

} // namespace

bool VardekApp::ensure_port_open()
{
    if (port_is_open())
        return true;
    // The window's own guard, before the link could answer says::not_open.
    show_error(u"错误"_s, u"串口未打开！"_s);
    return false;
}

void VardekApp::write_to_port(HandlerTurns::Turn &turn, std::function<QByteArray()> encode, qsizetype size,
                              std::function<void(const LinkOutcome &)> sent)
{
    progress_ = std::make_unique<SendProgress>(root, canvas_frame, serial_port->baud_rate(),
                                               SendProgress::Task::send, [this] { serial_port->cancel(); });
    progress_->update(0, size);
    // Must precede apply, which disables the send buttons: after it, the focus could already have
    // moved on from the one pressed.
    keep_focus();
    apply(Arrangement::sending);
    // The request borrows encode by reference, so it has to run before this function returns; the
    // answer's callback may outlive the call and owns sent.
    ask_link(
        turn, [&] { serial_port->send(std::move(encode)); },
        [this, sent = std::move(sent)](const LinkOutcome &outcome) {
            // The controls are enabled first because restore_focus passes over disabled ones; sent
            // runs last, as its box may hold it until dismissed.
            apply(Arrangement::connected);
            restore_focus();
            sent(outcome);
        });
}

void VardekApp::send_wifi()
{
    auto turn = turns_.take();
    // The turn is tested first, so a dropped press shows no box about the port.
    if (!turn || !ensure_port_open())
        return;
    const QString ssid = trim(wifi_ssid_var.get());
    const QString pwd = trim(wifi_pwd_var.get());
    if (ssid.isEmpty()) {
        show_warning(u"提示"_s, u"WIFI名称不能为空！"_s);
        return;
    }
    QByteArray frame;
    try {
        frame = device_link::build_wifi_message(ssid, pwd);
    } catch (const LinkFailure &e) {
        show_error(u"发送失败"_s, e.description());
        return;
    }
    // The ssid is captured by value: apply leaves its entry editable, so the entry may read
    // differently when the answer comes.
    write_to_port(
        turn, [frame] { return frame; }, frame.size(),
        [this, ssid](const LinkOutcome &outcome) {
            if (!outcome.done()) {
                show_error(u"发送失败"_s, outcome.description);
                return;
            }
            status_var.set(u"状态: 已发送 %1 的WIFI配置"_s.arg(ssid));
            show_info(u"发送成功"_s, u"WIFI配置已发送\nSSID:"_s + ssid);
        });
}

void VardekApp::send_deploy()
{
    auto turn = turns_.take();
    if (!turn || !ensure_port_open())
        return;
    std::optional<QByteArray> frame;
    try {
        frame = device_link::build_config_message(trim(asr_uri_var.get()), trim(llm_url_var.get()),
                                                  trim(llm_api_key_var.get()), trim(llm_model_var.get()),
                                                  trim(tts_url_var.get()));
    } catch (const LinkFailure &e) {
        show_error(u"发送失败"_s, e.description());
        return;
    }
    // No frame means there was nothing to send, which earns a hint; input that cannot be built
    // throws instead.
    if (!frame) {
        show_warning(u"提示"_s, u"至少需要填写一项配置！"_s);
        return;
    }
    write_to_port(
        turn, [frame = *frame] { return frame; }, frame->size(),
        [this](const LinkOutcome &outcome) {
            if (!outcome.done()) {
                show_error(u"发送失败"_s, outcome.description);
                return;
            }
            status_var.set(u"状态: 已发送部署配置"_s);
            show_info(u"发送成功"_s, u"部署配置已发送！"_s);
        });
}

void VardekApp::send_data()
{
    auto turn = turns_.take();
    if (!turn || !ensure_port_open())
        return;
    const QString text = trim(typed_text(text_to_send));
    if (text.isEmpty()) {
        show_warning(u"提示"_s, u"发送内容不能为空！"_s);
        return;
    }
    // A pasted text may be megabytes: encoded on the port's thread, so that the window goes on answering.
    write_to_port(
        turn, [text] { return device_link::encode_data_text(text); }, text.size(),
        [this, text](const LinkOutcome &outcome) {
            // The free text's time-out has a box of its own, not the port's words (says::write_stalled).
            if (outcome.kind == LinkOutcome::Kind::write_timeout) {
                show_error(u"发送超时"_s, u"数据发送超时！"_s);
                return;
            }
            // Both failure branches return before the clear below, so the text stays in the box
            // for another try.
            if (!outcome.done()) {
                show_error(u"发送失败"_s, u"错误: "_s + outcome.description);
                return;
            }
            // Counts code points because QString::size() would count a character above U+FFFF as
            // two.
            status_var.set(u"状态: 已发送 %1 字符 (GBK)"_s.arg(count_code_points(text)));
            show_info(u"发送成功"_s, u"数据已成功发送！"_s);
            text_to_send->clear();
        });
}
