#pragma once

#include "serial_line.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>

// A Windows serial driver as its maker wrote it, over the real COM port:
// Wine's serial emulation answers only one way, and drivers answer the queue
// query and the flush in several (see the README's list).
class DriverModel : public device_link::platform::WindowsDriver {
public:
    enum class Queue {
        real,    // as the system answers
        exact,   // serial.sys: the bytes it still holds, falling as they go out
        zero,    // always 0
        stuck,   // stops at a figure above 0
        refused, // the query fails with ERROR_INVALID_PARAMETER
    };
    enum class Flush {
        real,    // as the system answers
        drains,  // returns once the exact queue has gone out
        slow,    // takes a few seconds
        endless, // returns only when purged
        refused, // fails with ERROR_INVALID_FUNCTION
    };

    DriverModel(Queue queue, Flush flush) : queue_answer(queue), flush_answer(flush)
    {
        device_link::platform::use_windows_driver(this);
    }
    ~DriverModel() override
    {
        device_link::platform::use_windows_driver(nullptr);
        ::CloseHandle(purged_);
    }
    DriverModel(const DriverModel &) = delete;
    DriverModel &operator=(const DriverModel &) = delete;

    Queue queue_answer;
    Flush flush_answer;
    static constexpr quint32 still_to_send = 3000; // what the exact driver has yet to send
    static constexpr quint32 sends_per_second = 1000;
    static constexpr std::chrono::seconds slow_flush{3};

    std::atomic<bool> flushing{false};
    std::atomic<bool> purged_while_flushing{false};

    WindowsDriver::Queue output_queue(Qt::HANDLE port) override
    {
        switch (queue_answer) {
        case Queue::real: break;
        case Queue::exact: start_sending(); return {0, held()};
        case Queue::zero: return {0, 0};
        case Queue::stuck: return {0, 64};
        case Queue::refused: return {ERROR_INVALID_PARAMETER, 0};
        }
        return WindowsDriver::output_queue(port);
    }

    quint32 flush(Qt::HANDLE port) override
    {
        start_sending();
        flushing = true;
        const auto until = [&](auto done) {
            while (!done() && ::WaitForSingleObject(purged_, 10) == WAIT_TIMEOUT) {}
            if (::WaitForSingleObject(purged_, 0) == WAIT_OBJECT_0)
                purged_while_flushing = true;
        };
        quint32 result = 0;
        switch (flush_answer) {
        case Flush::real: result = WindowsDriver::flush(port); break;
        case Flush::drains: until([&] { return held() == 0; }); break;
        case Flush::slow: {
            const qint64 started = now();
            until([&] { return now() - started >= ms(slow_flush).count(); });
            break;
        }
        case Flush::endless: until([] { return false; }); break;
        case Flush::refused: result = ERROR_INVALID_FUNCTION; break;
        }
        flushing = false;
        return result;
    }

    void purge(Qt::HANDLE port) override
    {
        ::SetEvent(purged_);
        WindowsDriver::purge(port);
    }

    // Makes the next flush wait again after a purge.
    void rearm() { ::ResetEvent(purged_); }

private:
    using ms = std::chrono::milliseconds;
    static qint64 now()
    {
        return std::chrono::duration_cast<ms>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    // The driver holds the message's last still_to_send bytes from the first
    // look at its queue on, and sends them at its pace.
    void start_sending()
    {
        qint64 unset = -1;
        sending_since_.compare_exchange_strong(unset, now());
    }
    quint32 held() const
    {
        const qint64 gone = (now() - sending_since_) * sends_per_second / 1000;
        return quint32(std::clamp<qint64>(still_to_send - gone, 0, still_to_send));
    }

    std::atomic<qint64> sending_since_{-1}; // ms on the steady clock
    HANDLE purged_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
};
