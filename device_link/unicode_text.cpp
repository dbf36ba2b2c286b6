/*
 * Trims operator text and converts between character counts and UTF-16 offsets, stepping through
 * strings with starts_pair so that a surrogate pair counts as one character.
 */
#include "unicode_text.h"

namespace device_link {

bool is_trim_space(char32_t c) noexcept
{
    switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0x0020: return true;
    default:
        return (c >= 0x0009 && c <= 0x000D) || (c >= 0x001C && c <= 0x001F) || (c >= 0x2000 && c <= 0x200A);
    }
}

QString trim(QStringView text)
{
    // Every character in the set lies in the BMP, so UTF-16 units suffice.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_trim_space(text[begin].unicode()))
        ++begin;
    // For text that is all white space the first loop has already moved begin up to end, so this
    // one stops at once and the result is empty.
    while (end > begin && is_trim_space(text[end - 1].unicode()))
        --end;
    return text.sliced(begin, end - begin).toString();
}

qsizetype count_code_points(QStringView text) noexcept
{
    qsizetype count = 0;
    for (qsizetype at = 0; at < text.size(); at += starts_pair(text, at) ? 2 : 1)
        ++count;
    return count;
}

qsizetype unit_offset(QStringView text, qsizetype code_point_index) noexcept
{
    qsizetype at = 0;
    // An index past the last character ends at text.size(); zero or a negative index gives 0.
    for (; code_point_index > 0 && at < text.size(); --code_point_index)
        at += starts_pair(text, at) ? 2 : 1;
    return at;
}

} // namespace device_link
