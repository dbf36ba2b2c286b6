#include "relay_device.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <stdexcept>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

RelayDevice::RelayDevice() : dir_(qEnvironmentVariable("KELVARO_RELAY_DIR"))
{
    if (dir_.isEmpty())
        throw std::runtime_error("KELVARO_RELAY_DIR is not set: run this under scripts/windows-test");
    ask("plug");
}

QString RelayDevice::ask(const char *command)
{
    // Unique across test programs, so an old reply is never taken for this one.
    static int counter = 0;
    const QByteArray sequence =
        QByteArray::number(QCoreApplication::applicationPid()) + '-' + QByteArray::number(++counter);
    QFile part(dir_ + u"/request.part"_s);
    if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || part.write(sequence + ' ' + command + '\n') < 0)
        throw std::runtime_error("cannot write the relay's request");
    part.close();
    if (!part.rename(dir_ + u"/request"_s))
        throw std::runtime_error("cannot hand the relay its request");

    const QDeadlineTimer deadline(20s);
    while (!deadline.hasExpired()) {
        QFile reply(dir_ + u"/reply"_s);
        if (reply.open(QIODevice::ReadOnly)) {
            const QByteArray text = reply.readAll().trimmed();
            if (text.startsWith(sequence + ' ')) {
                const QByteArray answer = text.mid(sequence.size() + 1);
                if (answer != "done" && !answer.startsWith("done "))
                    throw std::runtime_error("relay: " + answer.toStdString());
                return QString::fromUtf8(answer.mid(5));
            }
        }
        QThread::msleep(5);
    }
    throw std::runtime_error(std::string("the relay did not answer ") + command);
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
    const QByteArray got = file.read(n);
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
