#include "gbk.h"

#include "link_failure.h"
#include "unicode_text.h"

#include <QString>

#include <iconv.h>

#include <memory>

using namespace Qt::StringLiterals;

namespace device_link::gbk {
namespace {

// The GBK code of every BMP character, read once from glibc's converter and
// then looked up per character: 0 where GBK lacks the character, otherwise
// lead byte << 8 | trail byte. ASCII never reaches the table.
class Table {
public:
    Table() : codes_(std::make_unique<quint16[]>(0x10000))
    {
        // UCS-2 so that iconv sees each unit alone and never pairs surrogates.
        const iconv_t cd = iconv_open("GBK", Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? "UCS-2LE" : "UCS-2BE");
        if (cd == reinterpret_cast<iconv_t>(-1))
            throw LinkFailure(u"系统缺少 GBK 转换器（glibc gconv），无法编码"_s);
        for (char32_t c = 0x80; c < 0x10000; ++c) {
            // glibc gives the euro sign the single byte 0x80, which the device does
            // not know; surrogates are not characters on their own.
            if (c == 0x20AC || (c >= 0xD800 && c <= 0xDFFF))
                continue;
            char16_t unit = char16_t(c);
            char *in = reinterpret_cast<char *>(&unit);
            size_t in_left = sizeof unit;
            unsigned char bytes[4];
            char *dest = reinterpret_cast<char *>(bytes);
            size_t dest_left = sizeof bytes;
            if (iconv(cd, &in, &in_left, &dest, &dest_left) != size_t(-1) && sizeof bytes - dest_left == 2)
                codes_[c] = quint16(bytes[0] << 8 | bytes[1]);
        }
        iconv_close(cd);
    }

    const quint16 *codes() const { return codes_.get(); }

private:
    std::unique_ptr<quint16[]> codes_;
};

const quint16 *codes()
{
    static const Table table;
    return table.codes();
}

// Appends the GBK bytes of text to out. A character GBK lacks either becomes
// '?' (replace) or stops the encoding; then its offset in UTF-16 units is returned.
std::optional<qsizetype> encode(QStringView text, QByteArray &out, bool replace)
{
    const quint16 *table = codes();
    const qsizetype start = out.size();
    out.resize(start + text.size() * 2);
    char *dest = out.data() + start;
    std::optional<qsizetype> stop;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < 0x80) {
            *dest++ = char(c);
        } else if (const quint16 code = table[c]) {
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
