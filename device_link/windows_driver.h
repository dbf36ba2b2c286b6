#pragma once

// What the Windows line asks of its driver: only serial_line_windows.cpp and
// the tests' models of Windows' drivers include this.

#include <QString>

struct _DCB;        // NOLINT(bugprone-reserved-identifier): Windows' own name, from <windows.h>
struct _OVERLAPPED; // NOLINT(bugprone-reserved-identifier): Windows' own name, from <windows.h>

namespace device_link::platform {

// What the Windows line asks of its driver, where Windows' serial drivers
// answer as their makers chose: the writes, how much output is queued, and
// the flush that waits for it. Wine's emulation shows only one set of
// answers, so a test puts its own in place of these (errors are Win32 codes,
// 0 for none). The line's thread makes every call but one: purge() also
// comes from another thread, the line's break, to end a flush the line's
// thread is held in.
class WindowsDriver {
public:
    struct Queue {
        quint32 error = 0; // ClearCommError failed with this
        quint32 bytes = 0; // its cbOutQue otherwise
    };

    virtual ~WindowsDriver() = default;
    // WriteFile, overlapped: 0 or ERROR_IO_PENDING once the write is under
    // way, the failure otherwise. The overlapped's event is set when it ends.
    virtual quint32 write(Qt::HANDLE port, const char *bytes, quint32 size, _OVERLAPPED *write);
    // GetOverlappedResult of a write that has ended: 0 and the bytes written,
    // or the failure.
    virtual quint32 write_result(Qt::HANDLE port, _OVERLAPPED *write, quint32 &written);
    // CancelIoEx: asks the driver to end a write early; it may not.
    virtual void cancel_write(Qt::HANDLE port, _OVERLAPPED *write);
    // ClearCommError.
    virtual Queue output_queue(Qt::HANDLE port);
    // FlushFileBuffers; blocks until the driver has sent everything, or
    // until purge() or CancelSynchronousIo() ends it, or never.
    virtual quint32 flush(Qt::HANDLE port);
    // PurgeComm of the output: drops what is queued and ends a flush.
    virtual void purge(Qt::HANDLE port);

    // Opening, on the link's thread.
    //
    // Asked right before CreateFileW opens `name` (Qt makes that call),
    // which a Bluetooth port connecting or a sleeping USB device waking may
    // keep for seconds, or for good. The system's answers 0 at once; a model
    // waits here, and may refuse the opening with an error code.
    virtual quint32 create_file(const QString &name);
    // SetCommState, with the line settings the port is opened at.
    virtual quint32 set_comm_state(Qt::HANDLE port, const _DCB &state);
};

// The driver that lines opened from now on ask; nullptr is the system's own.
void use_windows_driver(WindowsDriver *driver);

} // namespace device_link::platform
