// Writes device_link/gbk_table.h from glibc's GBK converter:
//   generate_gbk_table <path of gbk_table.h>
// The build's update_gbk_table target runs it on the file in the source tree.
#include "gbk_from_iconv.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <ios>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char *head =
    R"(// GBK codes of the BMP characters as glibc's iconv gives them: lead byte << 8 |
// trail byte, 0 where GBK lacks the character. ASCII is sent as itself and
// never looked up. The euro sign, which glibc gives the single byte 0x80, is
// left out, and so are the surrogates.
//
// Written by tests/device_link/generate_gbk_table.cpp; do not edit. To regenerate it from
// the system's glibc, on Linux:
//     cmake --build <build directory> --target update_gbk_table
// test_gbk_table fails while this file and glibc disagree.
#pragma once

#include <cstdint>

namespace device_link::gbk {

// The characters go in blocks of 256 by the high byte of their code point.
// Only blocks that hold a GBK character are stored; block 0 stands for the rest.
)";

constexpr const char *tail = R"(
constexpr std::uint16_t code_of(char16_t c)
{
    return gbk_blocks[gbk_block_of[c >> 8]][c & 0xFF];
}

} // namespace device_link::gbk
)";

std::string hex(unsigned value, int digits)
{
    std::ostringstream out;
    out << std::uppercase << std::hex << std::setfill('0') << std::setw(digits) << value;
    return out.str();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <path of gbk_table.h>\n", argv[0]);
        return 2;
    }
    const std::vector<std::uint16_t> codes = test_support::gbk_codes_from_iconv();
    if (codes.empty()) {
        std::fprintf(stderr, "glibc has no GBK converter here\n");
        return 1;
    }

    std::vector<unsigned> stored; // high bytes of the stored blocks, in order
    unsigned block_of[256] = {};
    for (unsigned high = 0; high < 256; ++high) {
        for (unsigned low = 0; low < 256; ++low) {
            if (codes[high << 8 | low] != 0) {
                stored.push_back(high);
                block_of[high] = unsigned(stored.size());
                break;
            }
        }
    }
    if (stored.size() > 255) {
        std::fprintf(stderr, "too many blocks for a one-byte index\n");
        return 1;
    }

    std::ostringstream out;
    out << head << "// clang-format off\n";
    out << "inline constexpr std::uint8_t gbk_block_of[256] = {\n";
    for (unsigned high = 0; high < 256; high += 16) {
        out << "   ";
        for (unsigned i = high; i < high + 16; ++i)
            out << ' ' << std::setw(3) << block_of[i] << ',';
        out << " // U+" << hex(high, 2) << "00\n";
    }
    out << "};\n\n";
    out << "inline constexpr std::uint16_t gbk_blocks[" << stored.size() + 1 << "][256] = {\n";
    out << "    {},\n";
    for (const unsigned high : stored) {
        out << "    {\n";
        for (unsigned low = 0; low < 256; low += 8) {
            out << "       ";
            for (unsigned i = low; i < low + 8; ++i)
                out << " 0x" << hex(codes[high << 8 | i], 4) << ',';
            out << " // U+" << hex(high << 8 | low, 4) << '\n';
        }
        out << "    },\n";
    }
    out << "};\n// clang-format on\n" << tail;

    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << out.str();
    file.close();
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s: %zu blocks, %zu bytes of table\n", argv[1], stored.size(),
                256 + (stored.size() + 1) * 256 * sizeof(std::uint16_t));
    return 0;
}
