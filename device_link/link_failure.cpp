#include "link_failure.h"

#include <utility>

namespace device_link {

namespace {

// A description may quote what the operator typed, which can hold line breaks;
// the operator is always shown a single line.
QString one_line(QString text)
{
    for (QChar &c : text) {
        switch (c.unicode()) {
        case u'\n':
        case u'\r':
        case u'\v':
        case u'\f':
        case 0x85:
        case 0x2028:
        case 0x2029: c = u' '; break;
        default: break;
        }
    }
    return text;
}

} // namespace

LinkFailure::LinkFailure(QString description)
    : description_(one_line(std::move(description))), utf8_(description_.toUtf8())
{
}

} // namespace device_link
