/*
 * Measures how long the event loop goes without a turn, and holds callers at a gate until a test
 * lets them go. LoopTicks times the gaps between its timer's ticks; OpenGate shares a mutex, a
 * flag and a count between the waiting and the releasing thread.
 */
#include "loop_ticks.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

LoopTicks::LoopTicks(std::chrono::milliseconds every)
{
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(every);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
        longest_ms_ = std::max(longest_ms_, since_tick_.restart());
        ++ticks;
        if (on_tick)
            on_tick();
    });
    since_tick_.start();
    timer_.start();
}

void LoopTicks::stop()
{
    longest_ms_ = std::max(longest_ms_, since_tick_.elapsed());
    timer_.stop();
}

std::chrono::milliseconds LoopTicks::longest_gap() const
{
    // While the timer runs, the gap still open counts too, so a stall shows before the next tick.
    return std::chrono::milliseconds(timer_.isActive() ? std::max(longest_ms_, since_tick_.elapsed())
                                                       : longest_ms_);
}

void LoopTicks::apart(const std::function<void()> &work)
{
    // Records the gap up to here; the restart after the work keeps the work's own time out.
    longest_ms_ = std::max(longest_ms_, since_tick_.elapsed());
    work();
    since_tick_.restart();
}

namespace {

// So that a window that wrongly waits on the opening comes back, and fails its test.
constexpr std::chrono::seconds held_at_most{10};

} // namespace

struct OpenGate::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool let_go = false;
    int arrivals = 0;
};

std::shared_ptr<OpenGate::State> OpenGate::make_state()
{
    return std::make_shared<State>();
}

void OpenGate::pass()
{
    // This copy keeps the state alive while the thread waits, even if the gate goes first.
    const std::shared_ptr<State> state = state_;
    std::unique_lock lock(state->mutex);
    ++state->arrivals;
    // let_go is not reset, so later arrivals pass at once.
    state->changed.wait_for(lock, held_at_most, [&] { return state->let_go; });
}

void OpenGate::let_go()
{
    {
        const std::lock_guard lock(state_->mutex);
        state_->let_go = true;
    }
    state_->changed.notify_all();
}

int OpenGate::arrivals() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->arrivals;
}
