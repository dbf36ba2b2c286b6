/*
 * Feeds arbitrary text to build_config_message and aborts when a rule about its frame is broken.
 * The input is split at NUL characters into five values, which must lead to one of three outcomes:
 * an EncodeFailure, no frame when all are empty, or a frame. A frame is stripped of its head and
 * tail. The object left is parsed back as JSON when the values are ASCII, and compared byte for
 * byte with the one from plain_object when they are plain.
 */
#include "device_messages.h"
#include "fuzz_support.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <array>
#include <optional>

using namespace Qt::StringLiterals;
using device_link::build_config_message;
using device_link::EncodeFailure;

namespace {

// check_json and plain_object pair these with the values by index, and plain_object writes its
// members in this order, so the order is part of what is tested.
const std::array<QString, 5> keys = {u"asr_uri"_s, u"llm_url"_s, u"llm_api_key"_s, u"llm_model"_s,
                                     u"tts_url"_s};
const QByteArray head = "##CONFIG## ";
const QByteArray tail = " ##CONFIG##\n";

// Printable ASCII with nothing JSON escapes goes into the object as typed.
bool is_plain(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return c.unicode() >= 0x20 && c.unicode() < 0x7F && c != u'"' && c != u'\\';
    });
}

// An ASCII object is JSON as it stands: it must give back exactly the non-empty values.
void check_json(const QByteArray &object, const QList<QStringView> &values)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(object, &error);
    FUZZ_CHECK(error.error == QJsonParseError::NoError && document.isObject());
    const QJsonObject members = document.object();
    qsizetype present = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const QStringView value = values[qsizetype(i)];
        const auto member = members.constFind(keys[i]);
        if (value.isEmpty()) {
            // An empty value must be left out altogether, not sent as an empty string.
            FUZZ_CHECK(member == members.constEnd());
            continue;
        }
        ++present;
        FUZZ_CHECK(member != members.constEnd() && member->isString());
        FUZZ_CHECK(member->toString() == value);
    }
    // The loop has found each expected key, so an equal count rules out extra members.
    FUZZ_CHECK(members.size() == present);
}

QByteArray plain_object(const QList<QStringView> &values)
{
    QByteArray object = "{";
    // Stays empty until a member is written, so skipped values leave no stray comma: with only the
    // second and last values set, to b and e, the result is {"llm_url": "b", "tts_url": "e"}.
    const char *separator = "";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const QStringView value = values[qsizetype(i)];
        if (value.isEmpty())
            continue;
        object += separator;
        object += '"';
        object += keys[i].toLatin1();
        object += "\": \"";
        object += fuzz::ascii_bytes(value);
        object += '"';
        separator = ", ";
    }
    object += '}';
    return object;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString input = fuzz::text_from_bytes(data, size);
    // The fifth value keeps any further NULs, so control characters can reach the encoder too.
    const auto values = fuzz::split_fields(input, qsizetype(keys.size()));
    const bool all_empty =
        std::all_of(values.begin(), values.end(), [](QStringView value) { return value.isEmpty(); });
    const bool unencodable = std::any_of(values.begin(), values.end(), fuzz::has_unencodable);

    std::optional<QByteArray> frame;
    try {
        frame = build_config_message(values[0], values[1], values[2], values[3], values[4]);
    } catch (const EncodeFailure &failure) {
        FUZZ_CHECK(fuzz::is_one_line(failure.description()));
        FUZZ_CHECK(unencodable);
        return 0;
    } catch (...) {
        fuzz::fail("build_config_message threw something other than EncodeFailure");
    }

    FUZZ_CHECK(frame.has_value() == !all_empty);
    if (!frame)
        return 0;
    FUZZ_CHECK(!unencodable);
    FUZZ_CHECK(frame->startsWith(head + '{'));
    FUZZ_CHECK(frame->endsWith('}' + tail));

    const QByteArray object = frame->sliced(head.size(), frame->size() - head.size() - tail.size());
    // QJsonDocument reads UTF-8, so an object holding GBK bytes could not be parsed back here.
    if (std::all_of(values.begin(), values.end(), fuzz::is_ascii))
        check_json(object, values);
    if (std::all_of(values.begin(), values.end(), is_plain))
        FUZZ_CHECK(object == plain_object(values));
    return 0;
}
