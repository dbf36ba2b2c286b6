#pragma once

// How the far end of a test line reads: at full speed, at a set pace, or not
// at all. The one rule of the suites' three devices: PtyLine in the test's
// own process, and the relays (tests/wine/pty_relay, tests/guest/guest_relay),
// which run outside Qt, so this is plain C++.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

class PacedReader {
public:
    using Clock = std::chrono::steady_clock;
    // At a pace, the reader takes its bytes in slices this far apart.
    static constexpr std::chrono::milliseconds slice{10};

    // Stops reading, so the line fills up.
    void stall() { stalled_ = true; }
    // Reads again, at full speed.
    void resume()
    {
        stalled_ = false;
        pace(0);
    }
    // Reads `bytes_per_second` steadily; 0 is full speed.
    void pace(unsigned long bytes_per_second)
    {
        pace_ = bytes_per_second;
        credit_ = 0;
        next_slice_ = Clock::now();
    }

    bool stalled() const { return stalled_; }
    // Whatever arrives is read at once.
    bool at_full_speed() const { return !stalled_ && pace_ == 0; }
    // When a paced reader may read next.
    Clock::time_point next_slice() const { return next_slice_; }

    // How many bytes may be read now; after reading, took() says how many were.
    size_t allowance(Clock::time_point now = Clock::now())
    {
        if (stalled_)
            return 0;
        if (pace_ == 0)
            return SIZE_MAX;
        if (now < next_slice_)
            return 0;
        credit_ += per_slice();
        next_slice_ = std::max(next_slice_ + slice, now);
        return size_t(credit_);
    }

    void took(size_t bytes)
    {
        if (pace_ == 0)
            return;
        // A quiet line earns no burst for later.
        credit_ = std::min(credit_ - double(bytes), per_slice());
    }

private:
    double per_slice() const { return double(pace_) * std::chrono::duration<double>(slice).count(); }

    bool stalled_ = false;
    unsigned long pace_ = 0;
    double credit_ = 0;
    Clock::time_point next_slice_ = Clock::now();
};
