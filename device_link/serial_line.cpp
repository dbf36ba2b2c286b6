/*
 * Holds what both systems' lines share: the driver-call watcher, and the locking by which another
 * thread ends a wait.
 */
#include "serial_line.h"

#include <atomic>

namespace device_link::platform {

namespace {

constinit std::atomic<DriverCallWatcher> watcher{nullptr};

} // namespace

void watch_driver_calls(DriverCallWatcher watcher_now)
{
    watcher = watcher_now;
}

void note_driver_call(const char *call)
{
    // Loaded once, as the watcher may be cleared between test and call.
    if (const DriverCallWatcher told = watcher)
        told(call);
}

void LineBreak::disarm()
{
    const std::lock_guard lock(mutex_);
    end_wait_ = nullptr;
}

void LineBreak::interrupt()
{
    note_driver_call("interrupt");
    // Held through end_wait_(), so disarm() cannot return while that still uses the handle.
    const std::lock_guard lock(mutex_);
    interrupted_ = true;
    if (end_wait_ && waiting_)
        end_wait_();
}

void LineBreak::enter_wait()
{
    const std::lock_guard lock(mutex_);
    waiting_ = true;
}

void LineBreak::leave_wait()
{
    // Waits out a running end_wait_(), which could otherwise drop a later write's bytes.
    const std::lock_guard lock(mutex_);
    waiting_ = false;
}

} // namespace device_link::platform
