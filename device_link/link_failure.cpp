#include "link_failure.h"

#include <utility>

namespace device_link {

LinkFailure::LinkFailure(QString description)
    : description_(std::move(description)), utf8_(description_.toUtf8())
{
}

} // namespace device_link
