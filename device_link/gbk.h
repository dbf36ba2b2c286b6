#pragma once

#include <QByteArray>
#include <QStringView>

#include <optional>

namespace device_link::gbk {

// The codes come from gbk_table.h, the same on every platform.

// The first character of a text that GBK does not hold.
struct Unencodable {
    qsizetype index;     // in characters (code points) from the start of the text
    char32_t code_point; // a lone surrogate is reported as itself
};

// Appends the GBK bytes of text to out. On failure returns the first
// character GBK lacks; out then holds an unspecified prefix.
std::optional<Unencodable> encode_strict(QStringView text, QByteArray &out);

// Appends the GBK bytes of text to out, one '?' for each character GBK lacks.
void encode_replacing(QStringView text, QByteArray &out);

} // namespace device_link::gbk
