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
    if (const DriverCallWatcher told = watcher)
        told(call);
}

} // namespace device_link::platform
