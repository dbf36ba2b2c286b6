#pragma once

#include "line_device.h"

#include <QByteArray>
#include <QString>

#include <chrono>

// A line served by a relay on the Linux side, which keeps what arrives in a
// file and takes requests through files, in the folder named by
// KELVARO_RELAY_DIR: tests/wine/pty_relay (COM1 under Wine, a pseudo-terminal
// behind it) or tests/guest/guest_relay (the serial devices of a QEMU guest,
// whose host ends it holds). Each RelayDevice starts on a freshly plugged line.
class RelayDevice : public LineDevice {
public:
    explicit RelayDevice(Kind kind = Kind::uart);

    QString port_name() const override { return port_name_; }
    bool real_driver() const override { return real_driver_; }
    bool can(Can what) const override;

    QByteArray read_available(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) override;
    QByteArray read_exactly(qsizetype n,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) override;
    qint64 held() override { return ask("held").toLongLong(); }

    void stall() override { ask("stall"); }
    void resume() override { ask("resume"); }
    void pace(int bytes_per_second) override { ask("pace " + QByteArray::number(bytes_per_second)); }
    void talk() override { ask("talk"); }
    void unplug() override { ask("unplug"); }
    QString line_settings() override;

    // pty_relay's pseudo-terminal loses all its permissions, which Wine, run
    // without the capability to pass over them, answers with ERROR_ACCESS_DENIED.
    void refuse_opening() override { ask("forbid"); }
    // pty_relay counts the descriptors on its pseudo-terminal, Wine's among them.
    int holders() override { return ask("holders").toInt(); }

private:
    // What the relay answered besides "done".
    QString ask(const QByteArray &command);
    qint64 received_size() const;

    QString dir_;
    Kind kind_;
    QString port_name_;
    bool real_driver_ = false;
    qint64 read_to_ = 0;
};
