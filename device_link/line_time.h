#pragma once

#include <QtGlobal>

#include <chrono>

namespace device_link {

// A byte on the line is 10 bits: 8 data bits, a start and a stop bit.
constexpr int bits_per_byte = 10;

// How long `bytes` take on a line at `baud_rate`, rounded up: never 0 for a
// byte; the longest time there is for a rate that cannot be.
inline std::chrono::milliseconds line_time(qsizetype bytes, qint32 baud_rate)
{
    if (baud_rate <= 0)
        return std::chrono::milliseconds::max();
    const qint64 bits_ms = qint64(bytes) * bits_per_byte * 1000;
    return std::chrono::milliseconds((bits_ms + baud_rate - 1) / baud_rate);
}

} // namespace device_link
