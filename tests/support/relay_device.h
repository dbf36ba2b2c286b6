#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>

// The device for tests under Wine: a pseudo-terminal on the Linux side, owned
// by tests/wine/pty_relay and mapped as COM1. The relay keeps what arrives in
// a file and takes requests through files, in the folder named by
// KELVARO_RELAY_DIR. Each RelayDevice starts on a freshly plugged line.
class RelayDevice {
public:
    RelayDevice();

    static QString port_name() { return QStringLiteral("COM1"); }

    // Everything that arrives until the line has been quiet for `quiet`.
    QByteArray read_available(std::chrono::milliseconds quiet = std::chrono::milliseconds(300));

    // Reads until n bytes have arrived or `timeout` has passed.
    QByteArray read_exactly(qsizetype n, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Pulls the device out: the pseudo-terminal's master is closed.
    void unplug() { ask("unplug"); }
    // The device stops taking bytes, so the line fills up, and takes them again.
    void stall() { ask("stall"); }
    void resume() { ask("resume"); }
    // The device sends the tool as much as the line takes.
    void talk() { ask("talk"); }
    // Opening the port is refused from now on: the pseudo-terminal's slave
    // loses all its permissions (Wine, run without the capability to pass over
    // them, answers ERROR_ACCESS_DENIED).
    void forbid() { ask("forbid"); }

    // How many descriptors processes other than the relay (Wine's among
    // them, one for each handle) hold on the pseudo-terminal.
    int holders() { return ask("holders").toInt(); }

    // The line settings of the pseudo-terminal, as "115200 8N1 no flow control".
    QString line_settings() { return ask("settings"); }

private:
    // What the relay answered besides "done".
    QString ask(const char *command);
    qint64 received_size() const;

    QString dir_;
    qint64 read_to_ = 0;
    int sequence_ = 0;
};
