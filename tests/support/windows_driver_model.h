#pragma once

#include "windows_driver.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>

// A Windows serial driver as its maker wrote it, over the real COM port:
// Wine's serial emulation answers only one way, and drivers answer the
// writes, the queue query and the flush in several (see the README's list).
// A model that stands for a healthy driver passes the port's own failures
// on, so that an unplug still shows through it.
class DriverModel : public device_link::platform::WindowsDriver {
public:
    enum class Queue {
        real,    // as the system answers
        exact,   // serial.sys: the bytes it still holds, falling as they go out
        zero,    // always 0
        stuck,   // stops at a figure above 0
        refused, // the query fails with ERROR_INVALID_PARAMETER
        gone,    // the query fails with ERROR_ACCESS_DENIED, as once a CH343 is pulled out
    };
    enum class Flush {
        real,        // as the system answers
        drains,      // returns once the exact queue has gone out
        slow,        // takes a few seconds
        endless,     // returns only when purged
        refused,     // fails with ERROR_INVALID_FUNCTION
        fails,       // fails at once with flush_error
        deaf,        // ignores purges and cancels: returns only once released
        cancellable, // ignores purges; returns once its thread's synchronous I/O is cancelled
        late,        // reaches the driver late, after the line's first purge, then waits for a purge
    };
    enum class Write {
        real,    // as the system answers
        partial, // takes a third of each write, which completes with that
        fails,   // completes with write_error
        held,    // the first write stays pending, and its cancel is ignored, until released
    };

    DriverModel(Queue queue, Flush flush, Write write = Write::real)
        : queue_answer(queue), flush_answer(flush), write_answer(write)
    {
        device_link::platform::use_windows_driver(this);
    }
    ~DriverModel() override
    {
        device_link::platform::use_windows_driver(nullptr);
        release();
        // A flush left to its thread may still be inside this driver.
        while (calls_ > 0)
            ::Sleep(5);
        ::CloseHandle(released_);
    }
    DriverModel(const DriverModel &) = delete;
    DriverModel &operator=(const DriverModel &) = delete;

    std::atomic<Queue> queue_answer;
    std::atomic<Flush> flush_answer;
    std::atomic<Write> write_answer;
    std::atomic<quint32> flush_error{ERROR_SUCCESS};
    std::atomic<quint32> write_error{ERROR_SUCCESS};
    static constexpr quint32 still_to_send = 3000; // the most the exact driver has yet to send of a write
    static constexpr quint32 sends_per_second = 1000;
    static constexpr std::chrono::seconds slow_flush{3};
    static constexpr std::chrono::milliseconds late_by{300};

    std::atomic<int> flushes_started{0};
    std::atomic<bool> flush_cancelled{false}; // a flush ended by CancelSynchronousIo
    std::atomic<bool> flushing{false};
    std::atomic<bool> purged_while_flushing{false};
    std::atomic<int> flushes_ended{0};
    std::atomic<int> writes_held{0};
    std::atomic<bool> held_write_reused{false}; // a write came with the OVERLAPPED this driver still held
    // A purge came from another thread than the line's while a write was
    // under way: PurgeComm's PURGE_TXABORT ends such a write, as failed.
    std::atomic<bool> write_cut_by_purge{false};

    // Lets a deaf flush and a held write end.
    void release()
    {
        ::SetEvent(released_);
        if (const HANDLE pipe = cancellable_pipe_.exchange(nullptr)) {
            DWORD written = 0;
            ::WriteFile(pipe, "x", 1, &written, nullptr);
            ::CloseHandle(pipe);
        }
        if (OVERLAPPED *held = held_write_.exchange(nullptr))
            ::SetEvent(reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(held->hEvent) & ~ULONG_PTR(1)));
    }

    quint32 write(Qt::HANDLE port, const char *bytes, quint32 size, OVERLAPPED *write) override
    {
        to_send_ = std::min(size, still_to_send);
        sending_since_ = -1;
        writer_ = ::GetCurrentThreadId();
        writing_ = true;
        if (write == held_write_)
            held_write_reused = true;
        switch (write_answer) {
        case Write::real:
        case Write::fails: break;
        case Write::partial: size = std::max<quint32>(1, size / 3); break;
        case Write::held:
            if (writes_held++ == 0) {
                held_write_ = write;
                return ERROR_IO_PENDING;
            }
            break;
        }
        return WindowsDriver::write(port, bytes, size, write);
    }

    quint32 write_result(Qt::HANDLE port, OVERLAPPED *write, quint32 &written) override
    {
        writing_ = false;
        const quint32 error = WindowsDriver::write_result(port, write, written);
        if (write_answer == Write::fails && error == ERROR_SUCCESS) {
            written = 0;
            return write_error;
        }
        return error;
    }

    void cancel_write(Qt::HANDLE port, OVERLAPPED *write) override
    {
        writing_ = false;
        if (write != held_write_)
            WindowsDriver::cancel_write(port, write);
    }

    WindowsDriver::Queue output_queue(Qt::HANDLE port) override
    {
        if (queue_answer == Queue::real || queue_answer == Queue::refused || queue_answer == Queue::gone) {
            if (queue_answer == Queue::refused)
                return {ERROR_INVALID_PARAMETER, 0};
            if (queue_answer == Queue::gone)
                return {ERROR_ACCESS_DENIED, 0};
            return WindowsDriver::output_queue(port);
        }
        const WindowsDriver::Queue real = WindowsDriver::output_queue(port);
        if (real.error != 0)
            return real;
        switch (queue_answer) {
        case Queue::exact: start_sending(); return {0, held()};
        case Queue::stuck: return {0, 64};
        default: return {0, 0};
        }
    }

    quint32 flush(Qt::HANDLE port) override
    {
        const InCall call(*this);
        ++flushes_started;
        start_sending();
        const Flush answer = flush_answer;
        if (answer == Flush::late)
            ::Sleep(DWORD(late_by.count()));
        const unsigned purges_before = purges_;
        flushing = true;
        const auto purged = [&] { return purges_ != purges_before; };
        const auto until = [&](auto done) {
            while (!done() && !purged() && ::WaitForSingleObject(released_, 5) == WAIT_TIMEOUT) {}
            if (purged())
                purged_while_flushing = true;
        };
        quint32 result = ERROR_SUCCESS;
        switch (answer) {
        case Flush::real: result = WindowsDriver::flush(port); break;
        case Flush::drains: until([&] { return held() == 0; }); break;
        case Flush::slow: {
            const qint64 started = now();
            until([&] { return now() - started >= ms(slow_flush).count(); });
            break;
        }
        case Flush::endless:
        case Flush::late: until([] { return false; }); break;
        case Flush::refused: result = ERROR_INVALID_FUNCTION; break;
        case Flush::fails: result = flush_error; break;
        case Flush::deaf: ::WaitForSingleObject(released_, INFINITE); break;
        case Flush::cancellable: result = wait_for_cancel(); break;
        }
        flushing = false;
        ++flushes_ended;
        return result;
    }

    void purge(Qt::HANDLE port) override
    {
        const InCall call(*this);
        if (writing_ && ::GetCurrentThreadId() != writer_)
            write_cut_by_purge = true;
        ++purges_;
        WindowsDriver::purge(port);
    }

private:
    using ms = std::chrono::milliseconds;
    static qint64 now()
    {
        return std::chrono::duration_cast<ms>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    // Counts the calls under way, which the model must outlive.
    struct InCall {
        explicit InCall(DriverModel &model) : model(model) { ++model.calls_; }
        ~InCall() { --model.calls_; }
        InCall(const InCall &) = delete;
        InCall &operator=(const InCall &) = delete;
        DriverModel &model;
    };

    // Synchronous I/O that nothing but CancelSynchronousIo ends: a read of a
    // pipe nobody writes to.
    quint32 wait_for_cancel()
    {
        HANDLE reading = nullptr;
        HANDLE writing = nullptr;
        if (!::CreatePipe(&reading, &writing, nullptr, 0))
            return ::GetLastError();
        cancellable_pipe_ = writing;
        char byte = 0;
        DWORD read = 0;
        const bool ended = ::ReadFile(reading, &byte, 1, &read, nullptr);
        const DWORD error = ended ? ERROR_SUCCESS : ::GetLastError();
        flush_cancelled = error == ERROR_OPERATION_ABORTED;
        // Kept open while release() may still write to it.
        if (cancellable_pipe_.exchange(nullptr))
            ::CloseHandle(writing);
        ::CloseHandle(reading);
        return error;
    }

    // The driver holds the last write's last still_to_send bytes from the
    // first look at its queue on, and sends them at its pace.
    void start_sending()
    {
        qint64 unset = -1;
        sending_since_.compare_exchange_strong(unset, now());
    }
    quint32 held() const
    {
        const qint64 gone = (now() - sending_since_) * sends_per_second / 1000;
        return quint32(std::clamp<qint64>(to_send_ - gone, 0, to_send_));
    }

    std::atomic<qint64> sending_since_{-1}; // ms on the steady clock
    std::atomic<quint32> to_send_{still_to_send};
    std::atomic<unsigned> purges_{0};
    std::atomic<bool> writing_{false};
    std::atomic<DWORD> writer_{0};
    std::atomic<int> calls_{0};
    std::atomic<OVERLAPPED *> held_write_{nullptr};
    std::atomic<HANDLE> cancellable_pipe_{nullptr};
    HANDLE released_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
};
