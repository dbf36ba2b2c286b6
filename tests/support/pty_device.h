#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <chrono>

// A pseudo-terminal standing in for the device: the code under test opens
// slave_path() as its serial port, the test reads what arrives on the master.
class PtyDevice {
public:
    PtyDevice();
    ~PtyDevice();
    PtyDevice(const PtyDevice &) = delete;
    PtyDevice &operator=(const PtyDevice &) = delete;

    const QString &slave_path() const { return slave_path_; }
    int master_fd() const { return master_; }

    // Everything that arrives until the line has been quiet for `quiet`.
    QByteArray read_available(std::chrono::milliseconds quiet = std::chrono::milliseconds(200));

    // Reads until n bytes have arrived or `timeout` has passed.
    QByteArray read_exactly(qsizetype n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Writes into the master without blocking, as the device sending to the
    // tool; returns how many bytes the pseudo-terminal took (0 when it is full).
    qsizetype write_some(QByteArrayView bytes);

    // Closes the master side, as when the device is pulled out.
    void unplug();

private:
    // Waits up to `wait` for bytes and appends them: how many came, 0 when the
    // line stayed quiet, -1 when it failed.
    qsizetype read_once(QByteArray &into, std::chrono::milliseconds wait);

    int master_ = -1;
    // Held so the master never sees a hang-up while the tool reopens the port.
    int slave_keepalive_ = -1;
    QString slave_path_;
};
