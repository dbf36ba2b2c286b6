/*
 * Checks encode_data_text on arbitrary text: it must not throw, must leave ASCII unchanged and
 * must give one or two bytes for each character. The text is encoded whole, then character by
 * character, and the joined pieces must equal the whole.
 */
#include "device_messages.h"
#include "fuzz_support.h"

#include <QString>

using device_link::encode_data_text;

namespace {

QByteArray encoded(QStringView text)
{
    try {
        return encode_data_text(text);
    } catch (...) {
        // fail() does not return, so no path leaves this function without a value.
        fuzz::fail("encode_data_text threw");
    }
}

// One byte in 0x81-0xFE, then one in 0x40-0xFE other than 0x7F.
bool is_gbk_pair(const QByteArray &bytes)
{
    if (bytes.size() != 2)
        return false;
    const auto lead = static_cast<unsigned char>(bytes[0]);
    const auto trail = static_cast<unsigned char>(bytes[1]);
    return lead >= 0x81 && lead <= 0xFE && trail >= 0x40 && trail <= 0xFE && trail != 0x7F;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = fuzz::text_from_bytes(data, size);
    const QByteArray whole = encoded(text);

    if (fuzz::is_ascii(text))
        FUZZ_CHECK(whole == fuzz::ascii_bytes(text));

    const auto characters = fuzz::code_points(text);
    FUZZ_CHECK(whole.size() >= characters.size());
    FUZZ_CHECK(whole.size() <= 2 * characters.size());

    // GBK keeps no state, so the text encodes as its characters do one by one.
    QByteArray joined;
    for (const QStringView character : characters) {
        const QByteArray bytes = encoded(character);
        // ASCII must pass through as it is, while any other character may become a question mark
        // or a two-byte pair.
        if (fuzz::code_point_value(character) < 0x80)
            FUZZ_CHECK(bytes == fuzz::ascii_bytes(character));
        else
            FUZZ_CHECK(bytes == "?" || is_gbk_pair(bytes));
        joined += bytes;
    }
    FUZZ_CHECK(joined == whole);
    return 0;
}
