// GBK encoding throughput: the product's free-text encoder against one bare
// iconv() call on the same QString data. With --first: the time of the first
// encoding in the process, of a short text, and of the same call once more.
#include "device_messages.h"
#include "mixed_text.h"
#include "stats.h"

#include <QByteArray>

#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Works only while nothing in the process has encoded yet, so main calls it before any other
// encoding. Prints both times in microseconds.
int first_encoding()
{
    const QString text = bench::mixed_text(256);
    auto start = std::chrono::steady_clock::now();
    const QByteArray first = device_link::encode_data_text(text);
    const double first_seconds = bench::seconds_since(start);
    start = std::chrono::steady_clock::now();
    const QByteArray again = device_link::encode_data_text(text);
    const double again_seconds = bench::seconds_since(start);
    // mixed_text fills the byte count exactly, putting a one-byte '.' where a two-byte character
    // would overshoot, so any other size means a faulty encoding.
    if (first.size() != 256 || again != first)
        return 1;
    std::printf("%.1f\t%.1f\n", first_seconds * 1e6, again_seconds * 1e6);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--first") == 0)
        return first_encoding();

    // Counts GBK bytes, not characters; the QString holds fewer UTF-16 units.
    constexpr qsizetype size = 8 * 1024 * 1024;
    constexpr int runs = 9;
    const QString text = bench::mixed_text(size);

    iconv_t cd = iconv_open("GBK", "UTF-16LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        std::perror("iconv_open");
        return 1;
    }
    QByteArray floor_out(size + 16, '\0');
    const auto bare_iconv = [&] {
        // Null buffers put the shared descriptor back in its initial state, so no call depends on
        // the one before.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        auto *in = const_cast<char *>(reinterpret_cast<const char *>(text.utf16()));
        size_t in_left = size_t(text.size()) * 2;
        char *out = floor_out.data();
        size_t out_left = size_t(floor_out.size());
        if (iconv(cd, &in, &in_left, &out, &out_left) == size_t(-1) || in_left != 0) {
            std::perror("iconv");
            std::exit(1);
        }
        // iconv moved out past the last byte written, so the distance is the encoded length.
        return qsizetype(out - floor_out.constData());
    };

    // Besides comparing the bytes, this runs both encoders once before the timed rounds.
    if (device_link::encode_data_text(text) != QByteArrayView(floor_out.constData(), bare_iconv())) {
        std::fprintf(stderr, "the two encoders disagree\n");
        return 1;
    }

    std::vector<double> seconds[2];
    for (int i = 0; i < runs; ++i) {
        // Even rounds run 0 then 1, odd rounds 1 then 0, so neither encoder always goes first.
        for (int which : {i % 2, 1 - i % 2}) {
            const auto start = std::chrono::steady_clock::now();
            if (which == 0) {
                const QByteArray out = device_link::encode_data_text(text);
                // The clock is read before the size check and before out is freed.
                seconds[0].push_back(bench::seconds_since(start));
                if (out.size() != size)
                    return 1;
            } else {
                const qsizetype n = bare_iconv();
                seconds[1].push_back(bench::seconds_since(start));
                if (n != size)
                    return 1;
            }
        }
    }
    iconv_close(cd);
    // Megabytes here are decimal: 8388608 bytes in a median of 0.01 s print as 838.9.
    std::printf("ROW\tencode\tGBK encoding, 8 MiB mixed text (median of %d)\t%.1f\t%.1f\tMB/s\n", runs,
                size / 1e6 / bench::median(seconds[0]), size / 1e6 / bench::median(seconds[1]));
    return 0;
}
