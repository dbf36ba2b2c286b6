#include "relay_device.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#ifdef Q_OS_UNIX
#include "line_settings.h"

#include <fcntl.h>
#include <unistd.h>
#endif

#include <stdexcept>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

QByteArray kind_name(LineDevice::Kind kind)
{
    switch (kind) {
    case LineDevice::Kind::pci: return "pci";
    case LineDevice::Kind::usb: return "usb";
    case LineDevice::Kind::uart: break;
    }
    return "uart";
}

// Said here as well: Qt Test reports an exception that ends a row without its words.
[[noreturn]] void fail(const std::string &why)
{
    qWarning("%s", why.c_str());
    throw std::runtime_error(why);
}

} // namespace

RelayDevice::RelayDevice(Kind kind) : dir_(qEnvironmentVariable("KELVARO_RELAY_DIR")), kind_(kind)
{
    if (dir_.isEmpty())
        throw std::runtime_error("KELVARO_RELAY_DIR is not set: run this under scripts/windows-test "
                                 "or scripts/driver-test");
    port_name_ = ask("plug " + kind_name(kind));
    // The guest's relay serves real serial drivers, named by their device
    // paths; Wine's serves a pseudo-terminal as COM1.
    real_driver_ = port_name_.startsWith(u"/dev/"_s);
}

bool RelayDevice::can(Can what) const
{
    switch (what) {
    // The guest's UART is soldered on; everything else can go.
    case Can::unplug: return kind_ != Kind::uart || !real_driver_;
    // Only pty_relay counts holders and takes permissions away.
    case Can::count_holders:
    case Can::refuse_opening: return !real_driver_;
    }
    return false;
}

QString RelayDevice::ask(const QByteArray &command)
{
    // Unique across test programs, so an old reply is never taken for this one.
    static int counter = 0;
    const QByteArray sequence =
        QByteArray::number(QCoreApplication::applicationPid()) + '-' + QByteArray::number(++counter);
    QFile part(dir_ + u"/request.part"_s);
    if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || part.write(sequence + ' ' + command + '\n') < 0)
        fail("cannot write the relay's request");
    part.close();
    if (!part.rename(dir_ + u"/request"_s))
        fail("cannot hand the relay its request");

    const QDeadlineTimer deadline(20s);
    while (!deadline.hasExpired()) {
        QFile reply(dir_ + u"/reply"_s);
        if (reply.open(QIODevice::ReadOnly)) {
            const QByteArray text = reply.readAll().trimmed();
            if (text.startsWith(sequence + ' ')) {
                const QByteArray answer = text.mid(sequence.size() + 1);
                if (answer != "done" && !answer.startsWith("done "))
                    fail("relay: " + answer.toStdString());
                return QString::fromUtf8(answer.mid(5));
            }
        }
        QThread::msleep(5);
    }
    fail("the relay did not answer " + command.toStdString());
}

qint64 RelayDevice::received_size() const
{
    return QFile(dir_ + u"/received"_s).size();
}

QByteArray RelayDevice::read_exactly(qsizetype n, std::chrono::milliseconds timeout)
{
    const QDeadlineTimer deadline(timeout);
    while (received_size() < read_to_ + n && !deadline.hasExpired())
        QThread::msleep(5);
    QFile file(dir_ + u"/received"_s);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(read_to_))
        return {};
    QByteArray got = file.read(n);
    read_to_ += got.size();
    return got;
}

QByteArray RelayDevice::read_available(std::chrono::milliseconds quiet)
{
    qint64 size = received_size();
    for (;;) {
        QThread::msleep(ulong(quiet.count()));
        const qint64 now = received_size();
        if (now == size)
            break;
        size = now;
    }
    return read_exactly(size - read_to_, 0ms);
}

QString RelayDevice::line_settings()
{
#ifdef Q_OS_UNIX
    // A driver in the guest: its settings are read where it is, through a
    // descriptor of its own (the tool's exclusive hold does not bind root).
    if (real_driver_) {
        const int fd =
            ::open(QFile::encodeName(port_name_).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios line{};
        const bool read = fd >= 0 && ::tcgetattr(fd, &line) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!read)
            throw std::runtime_error("cannot read the line settings of " + port_name_.toStdString());
        return QString::fromStdString(line_settings_of(line));
    }
#endif
    return ask("settings");
}
