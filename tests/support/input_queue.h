#pragma once

#include <QString>
#include <QtGlobal>

#include <chrono>
#include <thread>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include "descriptors.h"

#include <sys/ioctl.h>
#endif

// How many bytes the system holds in the input queue of the port that this
// process has open as `port_name`: received from the device and not read.
// Asked through the tool's own descriptor or handle, so nothing else opens
// the port. -1 when the process has no such port open.
inline qint64 unread_input(const QString &port_name)
{
#ifdef Q_OS_WIN
    // Windows names no handle after its port: each handle this process could
    // hold is asked whether it is a serial port (the tool holds one).
    static_cast<void>(port_name);
    for (quintptr value = 4; value < 0x10000; value += 4) {
        const auto handle = reinterpret_cast<HANDLE>(value);
        DCB line{};
        line.DCBlength = sizeof line;
        if (GetFileType(handle) != FILE_TYPE_CHAR || !GetCommState(handle, &line))
            continue;
        DWORD errors = 0;
        COMSTAT status{};
        if (ClearCommError(handle, &errors, &status))
            return status.cbInQue;
    }
#else
    for (const int fd : descriptors_on(port_name)) {
        int waiting = 0;
        if (::ioctl(fd, TIOCINQ, &waiting) == 0)
            return waiting;
    }
#endif
    return -1;
}

// unread_input() once it has not changed for `quiet`: the system has moved
// everything that arrived into the queue. The event loop does not run
// meanwhile, so the tool has no turn in which it could read.
inline qint64 settled_unread_input(const QString &port_name,
                                   std::chrono::milliseconds quiet = std::chrono::milliseconds(300))
{
    using clock = std::chrono::steady_clock;
    const auto give_up = clock::now() + std::chrono::seconds(30);
    qint64 last = unread_input(port_name);
    for (auto since = clock::now(); clock::now() - since < quiet && clock::now() < give_up;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (const qint64 now = unread_input(port_name); now != last) {
            last = now;
            since = clock::now();
        }
    }
    return last;
}
