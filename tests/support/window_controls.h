#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <initializer_list>

// One control of the window, with what the operator reads on it or beside it:
// a button's text, the label of a drop-down or an entry without its colon,
// the text box's group title.
struct WindowControl {
    enum class Kind { drop_down, button, entry, masked_entry, text_box };

    const char *name; // its object name
    Kind kind;
    QString label;

    QString object_name() const { return QString::fromLatin1(name); }
};

// Every control of the window, top to bottom and left to right: the one list
// the window tests take theirs from.
inline const QList<WindowControl> &window_controls()
{
    using enum WindowControl::Kind;
    static const QList<WindowControl> controls{
        {"port_combo", drop_down, QStringLiteral(u"串口")},
        {"baud_combo", drop_down, QStringLiteral(u"波特率")},
        {"open_button", button, QStringLiteral(u"打开串口")},
        {"close_button", button, QStringLiteral(u"关闭串口")},
        {"refresh_button", button, QStringLiteral(u"刷新列表")},
        {"wifi_ssid_entry", entry, QStringLiteral(u"WIFI名称")},
        {"wifi_pwd_entry", masked_entry, QStringLiteral(u"WIFI密码")},
        {"wifi_send_button", button, QStringLiteral(u"发送WIFI配置")},
        {"asr_uri_entry", entry, QStringLiteral(u"语音识别(asr_uri)")},
        {"llm_url_entry", entry, QStringLiteral(u"url")},
        {"llm_api_key_entry", masked_entry, QStringLiteral(u"api_key")},
        {"llm_model_entry", entry, QStringLiteral(u"model")},
        {"tts_url_entry", entry, QStringLiteral(u"语音合成(tts_url)")},
        {"deploy_send_button", button, QStringLiteral(u"发送部署配置")},
        {"text_to_send", text_box, QStringLiteral(u"发送数据 (GBK编码)")},
        {"send_button", button, QStringLiteral(u"发送数据")},
    };
    return controls;
}

// The controls of the given kinds (all of them when none is given), in the window's order.
inline QList<WindowControl> window_controls_of(std::initializer_list<WindowControl::Kind> kinds = {})
{
    QList<WindowControl> chosen;
    for (const WindowControl &control : window_controls()) {
        if (kinds.size() == 0 || std::find(kinds.begin(), kinds.end(), control.kind) != kinds.end())
            chosen << control;
    }
    return chosen;
}

// Their object names.
inline QStringList names_of(const QList<WindowControl> &controls)
{
    QStringList names;
    for (const WindowControl &control : controls)
        names << control.object_name();
    return names;
}
