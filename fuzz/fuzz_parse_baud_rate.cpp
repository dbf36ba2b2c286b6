/*
 * Compares parse_baud_rate with by_grammar, a separate reading of the same text. The parser must
 * give a value exactly when by_grammar finds one that fits qint32, and the two must agree. An
 * accepted value is then written in plain decimal and parsed again, bare and with white space
 * around it.
 */
#include "fuzz_support.h"
#include "port_connection.h"
#include "unicode_text.h"

#include <QString>

#include <algorithm>
#include <limits>
#include <optional>

using namespace Qt::StringLiterals;
using device_link::parse_baud_rate;
using device_link::PortSettingError;

namespace {

bool has_decimal_digit(QStringView text)
{
    const auto characters = fuzz::code_points(text);
    return std::any_of(characters.begin(), characters.end(), [](QStringView character) {
        return QChar::isDigit(fuzz::code_point_value(character));
    });
}

// What the text means by the grammar alone: an optional sign, decimal digits of any
// script with single '_' between digits, trim space around. Large magnitudes saturate.
std::optional<qint64> by_grammar(QStringView text)
{
    const QString trimmed = device_link::trim(text);
    auto characters = fuzz::code_points(trimmed);
    bool negative = false;
    if (!characters.isEmpty() && (characters.first() == u"+" || characters.first() == u"-")) {
        negative = characters.first() == u"-";
        characters.removeFirst();
    }
    // Four times the qint32 maximum is out of range with either sign, so clamping here cannot
    // change the verdict, and ten times it plus a digit still fits qint64.
    constexpr qint64 saturated = qint64(std::numeric_limits<qint32>::max()) * 4;
    qint64 magnitude = 0;
    // True when the character just read was a digit. Together with the look-ahead below it lets
    // 9_600 give 9600 and turns away _9600, 9__600 and 9600_.
    bool after_digit = false;
    for (qsizetype i = 0; i < characters.size(); ++i) {
        const char32_t c = fuzz::code_point_value(characters[i]);
        if (QChar::isDigit(c)) {
            magnitude = std::min(magnitude * 10 + QChar::digitValue(c), saturated);
            after_digit = true;
        } else if (c == U'_' && after_digit && i + 1 < characters.size()
                   && QChar::isDigit(fuzz::code_point_value(characters[i + 1]))) {
            after_digit = false;
        } else {
            return std::nullopt;
        }
    }
    // Reached with no digit only when nothing follows the sign, as in empty text or a lone plus.
    if (!after_digit)
        return std::nullopt;
    return negative ? -magnitude : magnitude;
}

std::optional<qint32> parsed(QStringView text)
{
    try {
        return parse_baud_rate(text);
    } catch (const PortSettingError &error) {
        FUZZ_CHECK(fuzz::is_one_line(error.description()));
        return std::nullopt;
    } catch (...) {
        fuzz::fail("parse_baud_rate threw something other than PortSettingError");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = fuzz::text_from_bytes(data, size);
    const auto value = parsed(text);

    const auto expected = by_grammar(text);
    // Zero and negative values count as well: only the qint32 range decides.
    const bool representable = expected && *expected >= std::numeric_limits<qint32>::min()
        && *expected <= std::numeric_limits<qint32>::max();
    FUZZ_CHECK(value.has_value() == representable);
    if (!value)
        return 0;
    FUZZ_CHECK(*value == *expected);
    FUZZ_CHECK(has_decimal_digit(text));

    const QString canonical = QString::number(*value);
    FUZZ_CHECK(parsed(canonical) == value);
    FUZZ_CHECK(parsed(u"  "_s + canonical + u"\u3000"_s) == value);
    return 0;
}
