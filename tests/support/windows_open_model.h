#pragma once

#include "windows_driver.h"

#include <windows.h>

#include <atomic>
#include <chrono>

// What a Windows serial driver answers as a port opens, over the real COM
// port: Wine opens at once and takes every setting, while a Bluetooth port
// connects to its device inside CreateFileW, a sleeping USB device wakes
// there, and some drivers refuse SetCommState.
class OpenModel : public device_link::platform::WindowsDriver {
public:
    enum class Open {
        real, // as the system answers
        slow, // CreateFileW takes slow_open
        held, // CreateFileW returns only once let go
    };

    // `settings_refused` is the error every SetCommState fails with, 0 for none.
    explicit OpenModel(Open open, quint32 settings_refused = 0)
        : open_(open), settings_refused_(settings_refused)
    {
        device_link::platform::use_windows_driver(this);
    }
    ~OpenModel() override
    {
        device_link::platform::use_windows_driver(nullptr);
        ::CloseHandle(let_go_);
    }
    OpenModel(const OpenModel &) = delete;
    OpenModel &operator=(const OpenModel &) = delete;

    static constexpr std::chrono::seconds slow_open{10};

    std::atomic<int> openings{0};

    quint32 create_file(const QString &name) override
    {
        ++openings;
        switch (open_) {
        case Open::real: break;
        case Open::slow:
            ::WaitForSingleObject(let_go_, DWORD(std::chrono::milliseconds(slow_open).count()));
            break;
        case Open::held: ::WaitForSingleObject(let_go_, INFINITE); break;
        }
        return WindowsDriver::create_file(name);
    }

    quint32 set_comm_state(Qt::HANDLE port, const DCB &state) override
    {
        return settings_refused_ ? settings_refused_ : WindowsDriver::set_comm_state(port, state);
    }

    // Lets a held opening go on.
    void let_go() { ::SetEvent(let_go_); }

private:
    const Open open_;
    const quint32 settings_refused_;
    HANDLE let_go_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
};
