#include "device_messages.h"

#include "gbk.h"
#include "unicode_text.h"

#include <QList>
#include <QString>

#include <algorithm>
#include <iterator>

using namespace Qt::StringLiterals;

namespace device_link {
namespace {

// Where a value the operator typed sits in a message text.
struct Placed {
    QString label;
    bool secret;
    QStringView value;
    qsizetype begin; // UTF-16 units of the message text, value as written there
    qsizetype end;
};

QString code_point_name(char32_t code_point)
{
    return u"U+"_s + QString::number(code_point, 16).toUpper().rightJustified(4, u'0');
}

QString describe(const Placed &field, qsizetype field_position, qsizetype message_position,
                 char32_t code_point)
{
    // The password and the api_key end up in a message box: name no character of them.
    const QString character = field.secret ? QString() : u" %1 "_s.arg(code_point_name(code_point));
    return u"%1第 %2 个字符%3无法用 GBK 编码（消息第 %4 个字符），请改用 GBK 支持的字符"_s.arg(
        field.label, QString::number(field_position), character, QString::number(message_position));
}

// The message goes out whole or not at all, so it is encoded in one go.
QByteArray encode_message(QStringView text, const QList<Placed> &fields)
{
    QByteArray out;
    const auto failure = gbk::encode_strict(text, out);
    if (!failure)
        return out;

    // The fixed parts and every escape are ASCII, so the character lies in a value,
    // and the first one GBK lacks there is the first one in the value as typed.
    const qsizetype at = unit_offset(text, failure->index);
    const auto field = std::find_if(fields.begin(), fields.end(), [at](const Placed &placed) {
        return at >= placed.begin && at < placed.end;
    });
    QByteArray scratch;
    const auto in_value = field == fields.end() ? std::nullopt : gbk::encode_strict(field->value, scratch);
    if (!in_value)
        throw EncodeFailure(u"消息第 %1 个字符 %2 无法用 GBK 编码，请改用 GBK 支持的字符"_s.arg(
            QString::number(failure->index + 1), code_point_name(failure->code_point)));
    throw EncodeFailure(describe(*field, in_value->index + 1, failure->index + 1, failure->code_point));
}

void append_json_string(QString &out, QStringView value)
{
    static constexpr char16_t hex_digits[] = u"0123456789abcdef";
    out += u'"';
    for (const QChar c : value) {
        switch (c.unicode()) {
        case u'"': out += u"\\\""; break;
        case u'\\': out += u"\\\\"; break;
        case u'\b': out += u"\\b"; break;
        case u'\t': out += u"\\t"; break;
        case u'\n': out += u"\\n"; break;
        case u'\f': out += u"\\f"; break;
        case u'\r': out += u"\\r"; break;
        default:
            if (c.unicode() < 0x20) {
                out += u"\\u00";
                out += QChar(hex_digits[c.unicode() >> 4]);
                out += QChar(hex_digits[c.unicode() & 0xF]);
            } else {
                out += c;
            }
        }
    }
    out += u'"';
}

} // namespace

QByteArray build_wifi_message(QStringView ssid, QStringView pwd)
{
    QString text = u"~~@@ssid:"_s;
    QList<Placed> fields;
    const auto place = [&](QString label, bool secret, QStringView value) {
        const qsizetype begin = text.size();
        text += value;
        fields.append({std::move(label), secret, value, begin, text.size()});
    };
    place(u"WIFI名称"_s, false, ssid);
    text += u";pwd:";
    place(u"WIFI密码"_s, true, pwd);
    text += u";@@~~\n";
    return encode_message(text, fields);
}

std::optional<QByteArray> build_config_message(QStringView asr_uri, QStringView llm_url,
                                               QStringView llm_api_key, QStringView llm_model,
                                               QStringView tts_url)
{
    struct Member {
        QLatin1StringView key;
        QString label;
        bool secret;
        QStringView value;
    };
    const Member members[] = {
        {"asr_uri"_L1, u"语音识别(asr_uri)"_s, false, asr_uri},
        {"llm_url"_L1, u"url"_s, false, llm_url},
        {"llm_api_key"_L1, u"api_key"_s, true, llm_api_key},
        {"llm_model"_L1, u"model"_s, false, llm_model},
        {"tts_url"_L1, u"语音合成(tts_url)"_s, false, tts_url},
    };
    if (std::all_of(std::begin(members), std::end(members),
                    [](const Member &member) { return member.value.isEmpty(); }))
        return std::nullopt;

    QString text = u"##CONFIG## {"_s;
    QList<Placed> fields;
    for (const Member &member : members) {
        if (member.value.isEmpty())
            continue;
        if (!fields.isEmpty())
            text += u", ";
        text += u'"';
        text += member.key;
        text += u"\": ";
        const qsizetype begin = text.size();
        append_json_string(text, member.value);
        fields.append({member.label, member.secret, member.value, begin, text.size()});
    }
    text += u"} ##CONFIG##\n";
    return encode_message(text, fields);
}

QByteArray encode_data_text(QStringView text)
{
    QByteArray out;
    gbk::encode_replacing(text, out);
    return out;
}

} // namespace device_link
