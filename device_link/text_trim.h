#pragma once

#include <QString>
#include <QStringView>

namespace device_link {

// The white space removed from both ends of what the operator types.
bool is_trim_space(char32_t c) noexcept;

// Removes that white space from both ends and keeps everything inside.
QString trim(QStringView text);

} // namespace device_link
