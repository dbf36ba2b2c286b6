#include "fuzz_support.h"
#include "unicode_text.h"

#include <QString>

#include <algorithm>

using device_link::is_trim_space;
using device_link::trim;

namespace {

bool all_trim_space(QStringView text)
{
    const auto characters = fuzz::code_points(text);
    return std::all_of(characters.begin(), characters.end(), [](QStringView character) {
        return is_trim_space(fuzz::code_point_value(character));
    });
}

// The length in UTF-16 units of the run of trim space that text starts with.
qsizetype leading_space(QStringView text)
{
    qsizetype length = 0;
    for (const QStringView character : fuzz::code_points(text)) {
        if (!is_trim_space(fuzz::code_point_value(character)))
            break;
        length += character.size();
    }
    return length;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = fuzz::text_from_bytes(data, size);
    const QString trimmed = trim(text);

    FUZZ_CHECK(trim(trimmed) == trimmed);
    if (trimmed.isEmpty()) {
        FUZZ_CHECK(all_trim_space(text));
        return 0;
    }

    const auto characters = fuzz::code_points(trimmed);
    FUZZ_CHECK(!is_trim_space(fuzz::code_point_value(characters.first())));
    FUZZ_CHECK(!is_trim_space(fuzz::code_point_value(characters.last())));

    // What was removed in front is trim space and the kept text does not start with
    // any, so the kept text begins right after the leading run.
    const qsizetype begin = leading_space(text);
    FUZZ_CHECK(begin + trimmed.size() <= text.size());
    FUZZ_CHECK(QStringView(text).sliced(begin, trimmed.size()) == trimmed);
    FUZZ_CHECK(all_trim_space(QStringView(text).sliced(begin + trimmed.size())));
    return 0;
}
