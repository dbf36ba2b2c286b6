// Runs two programs alternately and compares their whole-process wall time
// and peak resident memory.
#include "stats.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

extern char **environ;

namespace {

struct Sample {
    double seconds;
    double max_rss_kib;
};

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
    return {seconds, double(usage.ru_maxrss)};
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s RUNS LABEL PROGRAM FLOOR_PROGRAM\n", argv[0]);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const std::string label = argv[2];
    const char *program = argv[3];
    const char *floor_program = argv[4];

    // Warms the page cache and the font cache for both.
    run_once(program);
    run_once(floor_program);

    std::vector<double> time[2], rss[2];
    for (int i = 0; i < runs; ++i) {
        for (int which : {i % 2, 1 - i % 2}) {
            const Sample s = run_once(which == 0 ? program : floor_program);
            time[which].push_back(s.seconds * 1000);
            rss[which].push_back(s.max_rss_kib / 1024);
        }
    }
    std::printf("ROW\tstartup\tstart-up to idle, %s (median of %d)\t%.1f\t%.1f\tms\n", label.c_str(), runs,
                bench::median(time[0]), bench::median(time[1]));
    std::printf("ROW\trss\tpeak RSS of start-up, %s\t%.1f\t%.1f\tMiB\n", label.c_str(), bench::median(rss[0]),
                bench::median(rss[1]));
    return 0;
}
