/*
 * Turns typed settings into GBK frames, or names the character that stops one. Both builders
 * assemble the whole text in UTF-16, noting where each value landed, then hand text and list to
 * encode_message. On failure the list leads from the offset in the message back to the field,
 * whose value is encoded again alone to find the position as typed. Free text skips all this:
 * characters GBK lacks are replaced, so nothing is reported.
 */
#include "device_messages.h"

#include "gbk.h"
#include "message_fields.h"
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
    MessageField field;
    // Borrowed from the builder's argument, whose text must stay alive until encode_message
    // returns.
    QStringView value;
    qsizetype begin; // UTF-16 units of the message text, value as written there
    qsizetype end;
};

QString code_point_name(char32_t code_point)
{
    // Padded to at least four digits: 0xE9 gives U+00E9, while 0x1F600 stays U+1F600.
    return u"U+"_s + QString::number(code_point, 16).toUpper().rightJustified(4, u'0');
}

QString describe(const MessageField &field, qsizetype field_position, qsizetype message_position,
                 char32_t code_point)
{
    // The password and the api_key end up in a message box: name no character of them.
    const QString character = field.secret ? QString() : u" %1 "_s.arg(code_point_name(code_point));
    return u"%1第 %2 个字符%3无法用 GBK 编码（消息第 %4 个字符），请改用 GBK 支持的字符"_s.arg(
        field.label, QString::number(field_position), character, QString::number(message_position));
}

// The message goes out whole or not at all, so it is encoded in one go.
QByteArray encode_message(QStringView text, const QList<Placed> &placed)
{
    QByteArray out;
    // A failure leaves a partial prefix in out, which the throws below discard.
    const auto failure = gbk::encode_strict(text, out);
    if (!failure)
        return out;

    // The fixed parts and every escape are ASCII, so the character lies in a value,
    // and the first one GBK lacks there is the first one in the value as typed.
    const qsizetype at = unit_offset(text, failure->index);
    // The ranges are half-open, so an empty value, with begin equal to end, matches nothing.
    const auto field = std::find_if(placed.begin(), placed.end(), [at](const Placed &value) {
        return at >= value.begin && at < value.end;
    });
    QByteArray scratch;
    // Escapes move the two positions apart: with asr_uri typed as a, a quote and U+1F600, the
    // written value starts at offset 23, and its opening quote and the added backslash make
    // U+1F600 character 28 of the message but character 3 of the field.
    const auto in_value = field == placed.end() ? std::nullopt : gbk::encode_strict(field->value, scratch);
    if (!in_value)
        throw EncodeFailure(u"消息第 %1 个字符 %2 无法用 GBK 编码，请改用 GBK 支持的字符"_s.arg(
            QString::number(failure->index + 1), code_point_name(failure->code_point)));
    throw EncodeFailure(describe(field->field, in_value->index + 1, failure->index + 1, failure->code_point));
}

// Apart from the quote and the backslash, everything from 0x20 up passes unescaped, so Chinese
// text reaches the GBK encoder as typed and surrogate pairs stay whole.
void append_json_string(QString &out, QStringView value)
{
    static constexpr char16_t hex_digits[] = u"0123456789abcdef";
    out += u'"';
    for (const QChar c : value) {
        switch (c.unicode()) {
        case u'"': out += u"\\\""_s; break;
        case u'\\': out += u"\\\\"_s; break;
        case u'\b': out += u"\\b"_s; break;
        case u'\t': out += u"\\t"_s; break;
        case u'\n': out += u"\\n"_s; break;
        case u'\f': out += u"\\f"_s; break;
        case u'\r': out += u"\\r"_s; break;
        default:
            if (c.unicode() < 0x20) {
                out += u"\\u00"_s;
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
    QList<Placed> placed;
    const auto place = [&](const MessageField &field, QStringView value) {
        const qsizetype begin = text.size();
        text += value;
        placed.append({field, value, begin, text.size()});
    };
    place(fields::wifi_ssid, ssid);
    text += u";pwd:"_s;
    place(fields::wifi_pwd, pwd);
    text += u";@@~~\n"_s;
    return encode_message(text, placed);
}

std::optional<QByteArray> build_config_message(QStringView asr_uri, QStringView llm_url,
                                               QStringView llm_api_key, QStringView llm_model,
                                               QStringView tts_url)
{
    struct Member {
        QString key;
        MessageField field;
        QStringView value;
    };
    const Member members[] = {
        {u"asr_uri"_s, fields::asr_uri, asr_uri},
        {u"llm_url"_s, fields::llm_url, llm_url},
        {u"llm_api_key"_s, fields::llm_api_key, llm_api_key},
        {u"llm_model"_s, fields::llm_model, llm_model},
        {u"tts_url"_s, fields::tts_url, tts_url},
    };
    // Only emptiness counts here: a value of blanks is still sent.
    if (std::all_of(std::begin(members), std::end(members),
                    [](const Member &member) { return member.value.isEmpty(); }))
        return std::nullopt;

    QString text = u"##CONFIG## {"_s;
    QList<Placed> placed;
    for (const Member &member : members) {
        if (member.value.isEmpty())
            continue;
        // placed holds the members written so far, so skipped ones leave no stray comma.
        if (!placed.isEmpty())
            text += u", "_s;
        text += u'"';
        text += member.key;
        text += u"\": "_s;
        const qsizetype begin = text.size();
        append_json_string(text, member.value);
        placed.append({member.field, member.value, begin, text.size()});
    }
    text += u"} ##CONFIG##\n"_s;
    return encode_message(text, placed);
}

QByteArray encode_data_text(QStringView text)
{
    QByteArray out;
    // A surrogate pair GBK lacks yields one '?', not two.
    gbk::encode_replacing(text, out);
    return out;
}

} // namespace device_link
