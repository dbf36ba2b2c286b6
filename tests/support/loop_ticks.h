#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

// Calls on_tick on the test's thread at every `every`, so only while its
// event loop turns: during a send or an opening, in the loop that keeps the
// window alive. It notes the longest time the loop went without a turn.
class LoopTicks {
public:
    explicit LoopTicks(std::chrono::milliseconds every = std::chrono::milliseconds(50));
    void stop();

    // The longest wait between two ticks, or since the last one while ticking.
    std::chrono::milliseconds longest_gap() const;
    // Runs `work`, whose time is not the loop's own, and leaves it out of
    // the gaps: the test's stand-in for a modal box, whose own loop turns
    // all the while it is up.
    void apart(const std::function<void()> &work);

    int ticks = 0;
    std::function<void()> on_tick;

private:
    QTimer timer_;
    QElapsedTimer since_tick_;
    qint64 longest_ms_ = 0;
};

// Holds openings on their own thread until the test lets go, as the system
// may for seconds or for good; lives at least as long as the openings it holds.
class OpenGate {
public:
    // On the opening's thread: counts it, then waits until let go (for 10 s at most).
    void pass();
    void let_go();
    int arrivals() const;

private:
    struct State;
    std::shared_ptr<State> state_ = make_state();
    static std::shared_ptr<State> make_state();
};
