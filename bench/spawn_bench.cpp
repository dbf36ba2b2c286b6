// Runs a program and its floors in turn and compares their whole-process wall
// time, CPU time and peak resident memory, round by round. A reference with an
// ID other than "-" has its start-up and peak RSS rows under ID_startup and
// ID_rss, which bench/run holds to goals.
#include "stats.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

extern char **environ;

namespace {

struct Sample {
    double wall_ms;
    double cpu_ms;
    double max_rss_mib;
};

double ms_of(const timeval &t)
{
    return double(t.tv_sec) * 1000 + double(t.tv_usec) / 1000;
}

Sample run_once(const char *program)
{
    char *argv[] = {const_cast<char *>(program), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (const int error = posix_spawn(&pid, program, nullptr, nullptr, argv, environ)) {
        std::fprintf(stderr, "cannot start %s: error %d\n", program, error);
        std::exit(1);
    }
    int status;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            std::exit(1);
        }
    }
    const double seconds = bench::seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s did not exit cleanly (status %d)\n", program, status);
        std::exit(1);
    }
    return {seconds * 1000, ms_of(usage.ru_utime) + ms_of(usage.ru_stime), double(usage.ru_maxrss) / 1024};
}

struct Series {
    const char *program;
    std::vector<double> wall, cpu, rss;
};

struct Ratio {
    double median, low, high;
};

// The median of the rounds' ratios, tool over reference, with a 95 % interval
// from order statistics, which assumes nothing of the distribution. Both runs
// of a round meet the same load on the machine; a ratio of two medians does not
// cancel it, and moved by a tenth from series to series.
Ratio paired_ratio(const std::vector<double> &tool, const std::vector<double> &reference)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < tool.size() && i < reference.size(); ++i)
        ratios.push_back(tool[i] / reference[i]);
    if (ratios.empty())
        return {0, 0, 0};
    std::sort(ratios.begin(), ratios.end());
    const double n = double(ratios.size());
    const double spread = 1.96 * std::sqrt(n);
    // 1-based ranks (n - spread) / 2 and 1 + (n + spread) / 2, kept within the series.
    const auto low = size_t(std::clamp(std::floor((n - spread) / 2), 1.0, n)) - 1;
    const auto high = size_t(std::clamp(std::ceil(1 + (n + spread) / 2), 1.0, n)) - 1;
    return {bench::median(ratios), ratios[low], ratios[high]};
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 5 || (argc - 5) % 3 != 0) {
        std::fprintf(stderr, "usage: %s RUNS LABEL PROGRAM FLOOR [REFERENCE REFERENCE_NAME ID]...\n",
                     argv[0]);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const std::string label = argv[2];
    std::vector<Series> series{{argv[3], {}, {}, {}}, {argv[4], {}, {}, {}}};
    std::vector<std::string> reference_names;
    std::vector<std::string> reference_ids;
    for (int i = 5; i + 2 < argc; i += 3) {
        series.push_back({argv[i], {}, {}, {}});
        reference_names.emplace_back(argv[i + 1]);
        reference_ids.emplace_back(argv[i + 2]);
    }

    // Warms the page cache and the font cache for all.
    for (const Series &s : series)
        run_once(s.program);

    // Each round starts with a different program, so none always runs right
    // after the same neighbour.
    const size_t n = series.size();
    for (int i = 0; i < runs; ++i) {
        for (size_t k = 0; k < n; ++k) {
            Series &s = series[(size_t(i) + k) % n];
            const Sample sample = run_once(s.program);
            s.wall.push_back(sample.wall_ms);
            s.cpu.push_back(sample.cpu_ms);
            s.rss.push_back(sample.max_rss_mib);
        }
    }
    const auto row = [&](const std::string &id, const std::string &what, const std::vector<double> &tool,
                         const std::vector<double> &floor, const char *unit) {
        const Ratio ratio = paired_ratio(tool, floor);
        std::printf("ROW\t%s\t%s\t%.1f\t%.1f\t%s\t%.4f\t%.4f\t%.4f\n", id.c_str(), what.c_str(),
                    bench::median(tool), bench::median(floor), unit, ratio.median, ratio.low, ratio.high);
    };
    const std::string of = " (median of " + std::to_string(runs) + ")";
    const Series &tool = series[0];
    const Series &bare = series[1];
    row("startup", "start-up to idle, " + label + of, tool.wall, bare.wall, "ms");
    row("cpu", "CPU time of start-up, " + label + of, tool.cpu, bare.cpu, "ms");
    row("rss", "peak RSS of start-up, " + label, tool.rss, bare.rss, "MiB");
    for (size_t r = 0; r < reference_names.size(); ++r) {
        const Series &reference = series[2 + r];
        const std::string against = ", against " + reference_names[r];
        const std::string &id = reference_ids[r];
        row(id == "-" ? "reference" : id + "_startup", "start-up to idle, " + label + against, tool.wall,
            reference.wall, "ms");
        row("reference", "CPU time of start-up, " + label + against, tool.cpu, reference.cpu, "ms");
        row(id == "-" ? "reference" : id + "_rss", "peak RSS of start-up, " + label + against, tool.rss,
            reference.rss, "MiB");
    }
    // The spread of each program's series: a median alone hides a slow tail.
    const auto spread = [](const std::vector<double> &v) {
        const auto [low, high] = std::minmax_element(v.begin(), v.end());
        char text[64];
        std::snprintf(text, sizeof text, "%.1f/%.1f/%.1f", *low, bench::median(v), *high);
        return std::string(text);
    };
    for (size_t k = 0; k < n; ++k) {
        const Series &s = series[k];
        const std::string name = k == 0 ? "the tool" : k == 1 ? "the bare window" : reference_names[k - 2];
        std::printf("INFO\t%s, %s, min/median/max of %d: to idle %s ms, CPU %s ms, peak RSS %s MiB\n",
                    name.c_str(), label.c_str(), runs, spread(s.wall).c_str(), spread(s.cpu).c_str(),
                    spread(s.rss).c_str());
    }
    return 0;
}
