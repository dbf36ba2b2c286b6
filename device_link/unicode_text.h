#pragma once

#include <QString>
#include <QStringView>

namespace device_link {

// The white space removed from both ends of what the operator types.
bool is_trim_space(char32_t c) noexcept;

// A control or format character: one that shows nothing of itself.
inline bool is_invisible(QChar c) noexcept
{
    return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
}

// Removes that white space from both ends and keeps everything inside.
QString trim(QStringView text);

// True when a surrogate pair, one character, starts at `at`.
inline bool starts_pair(QStringView text, qsizetype at) noexcept
{
    return at + 1 < text.size() && text[at].isHighSurrogate() && text[at + 1].isLowSurrogate();
}

// Characters (code points) in text; a lone surrogate counts as one.
qsizetype count_code_points(QStringView text) noexcept;

// The UTF-16 offset of the character with the given index.
qsizetype unit_offset(QStringView text, qsizetype code_point_index) noexcept;

} // namespace device_link
