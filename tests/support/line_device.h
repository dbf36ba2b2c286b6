#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>

// The device at the far end of the serial line, as a suite sees it: it takes
// what the tool writes, at full speed or at a set pace, or stops taking it.
// Which line stands behind it is the suite's parameter: a pseudo-terminal in
// this process, or one of the lines a relay serves (see relay_device.h): a
// real UART, PCI UART or USB adapter of a QEMU guest, or COM1 under Wine.
class LineDevice {
public:
    // What the line must be able to do; a relay gives the fitting device.
    enum class Kind {
        uart, // queues, stalls and drains; cannot be unplugged
        pci,  // can be unplugged and plugged again
        usb,  // can be unplugged; is never stopped from reading
    };

    // What a line can do beyond taking bytes; a case that needs one skips
    // where its line cannot.
    enum class Can {
        unplug,         // be pulled out
        count_holders,  // count the descriptors other processes hold on it (pty_relay)
        refuse_opening, // make the port refuse to open (pty_relay)
    };

    virtual ~LineDevice() = default;

    // Where the tool opens the line.
    virtual QString port_name() const = 0;
    // True where a system driver keeps its own queue: the bytes taken are not
    // yet with the device, and a drain takes as long as the line needs.
    virtual bool real_driver() const = 0;
    virtual bool can(Can what) const = 0;

    // Everything that arrives until the line has been quiet for `quiet`.
    virtual QByteArray read_available(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) = 0;
    // Reads until n bytes have arrived or `timeout` has passed.
    virtual QByteArray read_exactly(qsizetype n,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) = 0;
    // Bytes that have left the computer so far: those read, and those on their
    // way that nothing can call back any more.
    virtual qint64 held() = 0;

    // Stops taking bytes, so the line fills up; resume() takes them at full speed again.
    virtual void stall() = 0;
    virtual void resume() = 0;
    // Takes `bytes_per_second` steadily, as a device on a slow line would; 0 is full speed.
    virtual void pace(int bytes_per_second) = 0;
    // Sends the tool as much as the line takes, as a chatty device would.
    virtual void talk() = 0;
    // Pulls the device out.
    virtual void unplug() = 0;
    // How many descriptors processes other than the line's own hold on it:
    // under Wine, one for each handle the tool has open.
    virtual int holders();
    // Opening the port is refused from now on.
    virtual void refuse_opening();

    // The line settings, as "115200 8N1 no flow control".
    virtual QString line_settings() = 0;
};

// A device of that kind: a relay's when KELVARO_RELAY_DIR names one, a local
// pseudo-terminal otherwise (where the system has them).
std::unique_ptr<LineDevice> plug_device(LineDevice::Kind kind = LineDevice::Kind::uart);

// True when the suite runs against a relay's lines.
bool relayed();
