#pragma once

#include "port_connection.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace device_link {

// Opens a port on a thread of its own. The system may take seconds over an
// opening (a Bluetooth COM port connects to its device, a sleeping USB
// device wakes) or never finish it; the thread that started the opening goes
// on meanwhile and takes the connection once the opening has ended.
class PortOpening {
public:
    // What the opening's thread runs: PortConnection's constructor, unless a
    // test puts its own in.
    using Open = std::function<std::unique_ptr<PortConnection>()>;

    PortOpening(const QString &port_name, qint32 baud_rate,
                std::chrono::milliseconds stall_timeout = PortConnection::default_stall_timeout);
    // `port_name` is what a failure to start the thread names.
    PortOpening(const QString &port_name, Open open);
    // An opening that has not ended is left to its thread, which closes the
    // port itself should the system still open it.
    ~PortOpening();
    PortOpening(const PortOpening &) = delete;
    PortOpening &operator=(const PortOpening &) = delete;

    // True once the opening has ended, with the port open or not.
    bool ended() const;

    // The open connection, for the thread that started the opening, once it
    // has ended (nothing before, or taken twice). Throws what the opening
    // threw: PortError or PortSettingError.
    std::unique_ptr<PortConnection> take();

    // Threads of openings that have not finished, abandoned ones among them.
    // Nothing can stop or wait for one that the system holds: a process that
    // ends while one is left ends without running its static destructors,
    // which that thread would reach once the system lets go of it.
    static int unfinished();

private:
    struct Job;
    static void run(std::shared_ptr<Job> job, Open open);

    std::shared_ptr<Job> job_;
};

} // namespace device_link
