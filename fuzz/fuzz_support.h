#pragma once

#include "device_messages.h"
#include "literals.h"
#include "unicode_text.h"

#include <QByteArray>
#include <QChar>
#include <QList>
#include <QString>
#include <QStringView>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

// A broken property aborts, so that libFuzzer keeps the input; the line says which one.
#define FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #condition);          \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (false)

namespace fuzz {

[[noreturn]] inline void fail(const char *what)
{
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

// Characters that the device link treats specially or that GBK handles unevenly.
inline constexpr char32_t awkward_characters[] = {
    U'0',   U'1',   U'5',   U'9',    U' ',    U'\t',    U'\n',   U'\r',   U'_',   U'+',   U'-',   U'"',
    U'\\',  U'a',   U'?',   U'\0',   0x01,    0x1F,     0x7F,    U'~',    U'@',   U';',   U'#',   U'{',
    U'}',   U':',   0xFF10, 0xFF19,  0x0660,  0x0966,   0x1D7CE, 0x104A0, 0x00B2, 0x2460, 0xFF0B, 0xFF0D,
    0x2212, 0x00A0, 0x3000, 0x2000,  0x200A,  0x200B,   0x2028,  0x2029,  0x0085, 0x1680, 0x180E, 0xFEFF,
    0x202F, 0x205F, 0x001C, 0x20AC,  0x00A5,  0x00B7,   0x00E9,  0x0101,  0x01F9, 0x1E3F, 0x2014, 0x2015,
    0x0080, 0x00FF, 0x4E2D, 0x6587,  0x9F98,  0xE000,   0xE5E5,  0xF8F5,  0xFFFD, 0xFFFE, 0xFFFF, 0xD800,
    0xDBFF, 0xDC00, 0xDFFF, 0x1F600, 0xE0041, 0x10FFFF,
};

// First byte 0x00: the rest are UTF-16LE units as they come, lone surrogates included.
// First byte 0x01: each further byte picks one of the awkward characters.
// Anything else: the whole input is UTF-8, as a text field would get it.
inline QString text_from_bytes(const std::uint8_t *data, std::size_t size)
{
    if (size > 0 && data[0] == 0x00) {
        QString text;
        for (std::size_t at = 1; at + 1 < size; at += 2)
            text += QChar(char16_t(data[at] | (data[at + 1] << 8)));
        return text;
    }
    if (size > 0 && data[0] == 0x01) {
        QString text;
        constexpr std::size_t count = std::size(awkward_characters);
        for (std::size_t at = 1; at < size; ++at)
            append_code_point(text, awkward_characters[data[at] % count]);
        return text;
    }
    return QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
}

// Splits text at its first count - 1 NUL characters; fields the text lacks are empty.
inline QList<QStringView> split_fields(QStringView text, qsizetype count)
{
    QList<QStringView> fields;
    while (fields.size() + 1 < count) {
        const qsizetype nul = text.indexOf(QChar(u'\0'));
        if (nul < 0)
            break;
        fields.append(text.first(nul));
        text = text.sliced(nul + 1);
    }
    fields.append(text);
    while (fields.size() < count)
        fields.append(QStringView());
    return fields;
}

// The text's characters: a surrogate pair is one, a lone surrogate is one too.
inline QList<QStringView> code_points(QStringView text)
{
    QList<QStringView> result;
    for (qsizetype at = 0; at < text.size();) {
        const qsizetype length = device_link::starts_pair(text, at) ? 2 : 1;
        result.append(text.sliced(at, length));
        at += length;
    }
    return result;
}

inline char32_t code_point_value(QStringView character)
{
    return character.size() == 2 ? QChar::surrogateToUcs4(character[0], character[1])
                                 : char32_t(character[0].unicode());
}

// Whether GBK lacks one of the text's characters, judged one character at a time
// by the replacing encoder.
inline bool has_unencodable(QStringView text)
{
    const auto characters = code_points(text);
    return std::any_of(characters.begin(), characters.end(), [](QStringView character) {
        return character != u"?" && device_link::encode_data_text(character) == "?";
    });
}

inline bool is_ascii(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

inline QByteArray ascii_bytes(QStringView text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    for (const QChar c : text)
        bytes.append(char(c.unicode()));
    return bytes;
}

// An operator reads the description in a message box: one line, never blank.
inline bool is_one_line(const QString &description)
{
    return !description.trimmed().isEmpty() && !description.contains(u'\n') && !description.contains(u'\r');
}

} // namespace fuzz
