#pragma once

// Reads the GBK table from glibc's converter, for the generator of
// device_link/gbk_table.h and for the test that keeps that file in step.

#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_support {

// The GBK code of every BMP character, indexed by code point: lead byte << 8 |
// trail byte, 0 where GBK lacks the character and for ASCII, which is sent as
// itself. Empty when the system has no GBK converter.
inline std::vector<std::uint16_t> gbk_codes_from_iconv()
{
    // UCS-2 so that iconv sees each unit alone and never pairs surrogates.
    const iconv_t cd = iconv_open("GBK", "UCS-2LE");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return {};
    std::vector<std::uint16_t> codes(0x10000);
    for (char32_t c = 0x80; c < 0x10000; ++c) {
        // glibc gives the euro sign the single byte 0x80, which the device does
        // not know; surrogates are not characters on their own.
        if (c == 0x20AC || (c >= 0xD800 && c <= 0xDFFF))
            continue;
        unsigned char unit[2] = {static_cast<unsigned char>(c & 0xFF), static_cast<unsigned char>(c >> 8)};
        char *in = reinterpret_cast<char *>(unit);
        std::size_t in_left = sizeof unit;
        unsigned char bytes[4];
        char *dest = reinterpret_cast<char *>(bytes);
        std::size_t dest_left = sizeof bytes;
        if (iconv(cd, &in, &in_left, &dest, &dest_left) != static_cast<std::size_t>(-1)
            && sizeof bytes - dest_left == 2)
            codes[c] = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
    }
    iconv_close(cd);
    return codes;
}

} // namespace test_support
