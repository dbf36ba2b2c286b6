/*
 * Splits arbitrary text into two fields, passes them to build_wifi_message and checks either
 * result: an EncodeFailure with a one-line description when a field cannot be encoded, otherwise a
 * frame holding both fields unchanged between fixed markers.
 */
#include "device_messages.h"
#include "fuzz_support.h"

#include <QString>

#include <algorithm>

using namespace Qt::StringLiterals;
using device_link::build_wifi_message;
using device_link::encode_data_text;
using device_link::EncodeFailure;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString input = fuzz::text_from_bytes(data, size);
    const auto fields = fuzz::split_fields(input, 2);
    const QStringView ssid = fields[0];
    const QStringView pwd = fields[1];
    // Worked out before the call, so that both paths can be held to it: a refusal needs an
    // unencodable field, and a frame needs none.
    const bool unencodable = fuzz::has_unencodable(ssid) || fuzz::has_unencodable(pwd);

    QByteArray frame;
    try {
        frame = build_wifi_message(ssid, pwd);
    } catch (const EncodeFailure &failure) {
        FUZZ_CHECK(fuzz::is_one_line(failure.description()));
        FUZZ_CHECK(unencodable);
        return 0;
    } catch (...) {
        fuzz::fail("build_wifi_message threw something other than EncodeFailure");
    }

    FUZZ_CHECK(!unencodable);
    FUZZ_CHECK(frame.startsWith("~~@@ssid:"));
    FUZZ_CHECK(frame.endsWith(";@@~~\n"));
    // Every character went out, so the frame is the text encoded without replacement.
    QString text = u"~~@@ssid:"_s;
    text += ssid;
    text += u";pwd:";
    text += pwd;
    text += u";@@~~\n";
    FUZZ_CHECK(frame == encode_data_text(text));
    // ASCII fields are also compared with their plain bytes, because the check above relies on
    // encode_data_text and would miss a mistake shared with it.
    if (fuzz::is_ascii(ssid))
        FUZZ_CHECK(frame.contains(fuzz::ascii_bytes(ssid)));
    if (fuzz::is_ascii(pwd))
        FUZZ_CHECK(frame.contains(fuzz::ascii_bytes(pwd)));
    if (fuzz::is_ascii(ssid) && fuzz::is_ascii(pwd))
        FUZZ_CHECK(frame
                   == "~~@@ssid:" + fuzz::ascii_bytes(ssid) + ";pwd:" + fuzz::ascii_bytes(pwd) + ";@@~~\n");
    return 0;
}
