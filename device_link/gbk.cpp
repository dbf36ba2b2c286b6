#include "gbk.h"

#include "gbk_table.h"
#include "unicode_text.h"

#include <cstdint>

namespace device_link::gbk {
namespace {

// Appends the GBK bytes of text to out. A character GBK lacks either becomes
// '?' (replace) or stops the encoding; then its offset in UTF-16 units is returned.
std::optional<qsizetype> encode(QStringView text, QByteArray &out, bool replace)
{
    const qsizetype start = out.size();
    out.resize(start + text.size() * 2);
    char *dest = out.data() + start;
    std::optional<qsizetype> stop;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < 0x80) {
            *dest++ = char(c);
        } else if (const std::uint16_t code = code_of(c)) {
            *dest++ = char(code >> 8);
            *dest++ = char(code & 0xFF);
        } else if (replace) {
            *dest++ = '?';
            if (starts_pair(text, i))
                ++i;
        } else {
            stop = i;
            break;
        }
    }
    out.resize(dest - out.constData());
    return stop;
}

} // namespace

std::optional<Unencodable> encode_strict(QStringView text, QByteArray &out)
{
    const auto stop = encode(text, out, false);
    if (!stop)
        return std::nullopt;
    const qsizetype index = count_code_points(text.first(*stop));
    const char32_t code_point = starts_pair(text, *stop)
        ? QChar::surrogateToUcs4(text[*stop], text[*stop + 1])
        : char32_t(text[*stop].unicode());
    return Unencodable{index, code_point};
}

void encode_replacing(QStringView text, QByteArray &out)
{
    encode(text, out, true);
}

} // namespace device_link::gbk
