/*
 * Renders a termios as one string, so that a line's whole setup can be compared at once. The rate
 * is taken from the output speed alone.
 */
#pragma once

#include <termios.h>

#include <array>
#include <string>
#include <utility>

// A terminal's line settings as "115200 8N1 no flow control".
inline std::string line_settings_of(const termios &line)
{
    // The B constants are codes that need not equal the rate, hence the table.
    static constexpr std::array<std::pair<speed_t, int>, 9> rates{{{B1200, 1200},
                                                                   {B2400, 2400},
                                                                   {B4800, 4800},
                                                                   {B9600, 9600},
                                                                   {B19200, 19200},
                                                                   {B38400, 38400},
                                                                   {B57600, 57600},
                                                                   {B115200, 115200},
                                                                   {B230400, 230400}}};
    // Stays so for a rate that the table lacks.
    std::string rate = "unusual";
    for (const auto &[speed, baud] : rates) {
        if (::cfgetospeed(&line) == speed)
            rate = std::to_string(baud);
    }
    // CSIZE masks a field of several bits, so its value is compared whole and not tested bit by
    // bit.
    const tcflag_t size = line.c_cflag & CSIZE;
    const char *bits = size == CS8 ? "8" : size == CS7 ? "7" : size == CS6 ? "6" : "5";
    // PARODD counts only while PARENB is set.
    const char parity = (line.c_cflag & PARENB) == 0 ? 'N' : (line.c_cflag & PARODD) != 0 ? 'O' : 'E';
    const char *stop = (line.c_cflag & CSTOPB) != 0 ? "2" : "1";
    std::string flow = "no flow control";
    // Hardware flow control is named alone even if XON/XOFF is set too.
    if ((line.c_cflag & CRTSCTS) != 0)
        flow = "RTS/CTS";
    else if ((line.c_iflag & (IXON | IXOFF)) != 0)
        flow = "XON/XOFF";
    return rate + ' ' + bits + parity + stop + ' ' + flow;
}
