#include "gbk.h"

#include "link_failure.h"

#include <QString>
#include <QtEndian>

#include <iconv.h>

#include <algorithm>
#include <cerrno>

using namespace Qt::StringLiterals;

namespace device_link::gbk {
namespace {

// glibc's GBK table matches the device on every BMP character but the euro
// sign, which it turns into the single byte 0x80 that the device lacks.
constexpr char16_t euro_sign = 0x20AC;

// UCS-2 rather than UTF-16: glibc rejects every surrogate in UCS-2 input, while
// from UTF-16 it would silently drop the tag characters U+E0000-U+E007F. GBK
// holds nothing beyond the BMP, so nothing is lost.
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
constexpr const char *qstring_encoding = "UCS-2LE";
#else
constexpr const char *qstring_encoding = "UCS-2BE";
#endif

// An iconv_t holds conversion state, so each thread keeps its own, opened once.
class Converter {
public:
    Converter() : cd_(iconv_open("GBK", qstring_encoding)) {}
    ~Converter()
    {
        if (is_open())
            iconv_close(cd_);
    }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    bool is_open() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Appends the GBK bytes of chunk to out up to the first character iconv
    // cannot convert, and returns that character's offset in UTF-16 units.
    std::optional<qsizetype> convert(QStringView chunk, QByteArray &out)
    {
        // The descriptor is reused, so each call starts from the initial state.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);

        const auto *begin = reinterpret_cast<const char *>(chunk.utf16());
        auto *in = const_cast<char *>(begin);
        size_t in_left = size_t(chunk.size()) * sizeof(char16_t);
        const qsizetype written = out.size();
        // Every character iconv accepts is a single unit and at most two bytes.
        out.resize(written + chunk.size() * 2);
        char *dest = out.data() + written;
        size_t dest_left = size_t(chunk.size()) * 2;

        const size_t result = iconv(cd_, &in, &in_left, &dest, &dest_left);
        const int error = errno;
        out.resize(dest - out.constData());
        if (result != size_t(-1))
            return std::nullopt;
        // iconv stops in front of the character GBK lacks.
        if (error != EILSEQ)
            throw LinkFailure(u"GBK 转换出错（错误码 %1）"_s.arg(error));
        return (in - begin) / qsizetype(sizeof(char16_t));
    }

private:
    iconv_t cd_;
};

Converter &converter()
{
    thread_local Converter instance;
    if (!instance.is_open())
        throw LinkFailure(u"系统缺少 GBK 转换器（glibc gconv），无法编码"_s);
    return instance;
}

// Encodes the longest encodable prefix of text; returns the offset in UTF-16
// units of the character that ends it, if any.
std::optional<qsizetype> encode_prefix(QStringView text, QByteArray &out)
{
    const qsizetype euro = text.indexOf(QChar(euro_sign));
    if (const auto stop = converter().convert(euro < 0 ? text : text.first(euro), out))
        return stop;
    if (euro >= 0)
        return euro;
    return std::nullopt;
}

bool starts_pair(QStringView text, qsizetype at)
{
    return at + 1 < text.size() && text[at].isHighSurrogate() && text[at + 1].isLowSurrogate();
}

} // namespace

std::optional<Unencodable> encode_strict(QStringView text, QByteArray &out)
{
    const auto stop = encode_prefix(text, out);
    if (!stop)
        return std::nullopt;

    qsizetype index = 0;
    for (qsizetype at = 0; at < *stop; at += starts_pair(text, at) ? 2 : 1)
        ++index;
    const char32_t code_point = starts_pair(text, *stop)
        ? QChar::surrogateToUcs4(text[*stop], text[*stop + 1])
        : char32_t(text[*stop].unicode());
    return Unencodable{index, code_point};
}

void encode_replacing(QStringView text, QByteArray &out)
{
    // Looking for the next euro sign once per stretch keeps many replacements linear.
    for (;;) {
        const qsizetype euro = text.indexOf(QChar(euro_sign));
        QStringView stretch = euro < 0 ? text : text.first(euro);
        // glibc converts a few thousand characters ahead before it notices one
        // that GBK lacks, so right after a failure iconv gets small pieces.
        qsizetype piece = stretch.size();
        while (!stretch.isEmpty()) {
            const QStringView head = stretch.first(std::min(piece, stretch.size()));
            if (const auto stop = converter().convert(head, out)) {
                out.append('?');
                stretch = stretch.sliced(*stop + (starts_pair(stretch, *stop) ? 2 : 1));
                piece = 64;
            } else {
                stretch = stretch.sliced(head.size());
                piece *= 2;
            }
        }
        if (euro < 0)
            return;
        out.append('?');
        text = text.sliced(euro + 1);
    }
}

} // namespace device_link::gbk
