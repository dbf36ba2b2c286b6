#pragma once

#include "line_device.h"
#include "paced_reader.h"
#include "pty_device.h"

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// A pseudo-terminal in this process as the far end of the line, read by a
// thread of its own as a device would, at full speed, at a pace, or not at all.
// A pseudo-terminal has no driver queue: what the slave takes is at once
// readable on the master.
class PtyLine : public LineDevice {
public:
    PtyLine();
    ~PtyLine() override;

    QString port_name() const override { return pty_.slave_path(); }
    bool real_driver() const override { return false; }
    bool can(Can what) const override { return what == Can::unplug; }

    QByteArray read_available(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) override;
    QByteArray read_exactly(qsizetype n,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) override;
    qint64 held() override;

    // Once they return, every read keeps to them.
    void stall() override;
    void resume() override;
    void pace(int bytes_per_second) override;
    void talk() override;
    void unplug() override;
    QString line_settings() override;

private:
    void read_loop();

    PtyDevice pty_;
    std::atomic<bool> quit_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    QByteArray received_;
    qsizetype read_to_ = 0;
    bool unplugged_ = false;
    PacedReader paced_;
    bool polling_ = false; // the reader is waiting on the master
    std::thread reader_;
};
