// Runs in the guest of scripts/driver-test and shows that its devices are real
// drivers with the host relay (tests/guest/guest_relay) at their far end: every
// byte value arrives, a 16550's queue holds what the host does not read and
// tcdrain waits for a slow reader, and a PCI UART and an FTDI adapter can be
// pulled out and put back. Plain POSIX calls on the devices; the relay is
// asked through its files in KELVARO_RELAY_DIR.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QThread>

#include <array>
#include <cerrno>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

class Relay {
public:
    Relay() : dir_(qEnvironmentVariable("KELVARO_RELAY_DIR")) {}

    bool present() const { return !dir_.isEmpty(); }

    // The whole answer, "done …" or "failed: …".
    QByteArray ask(const QByteArray &command)
    {
        // The number rises with each request, so a reply left from an earlier one is not taken for
        // this one's. The space after it matters as well: "probe-1 " does not match a reply to
        // "probe-10".
        const QByteArray sequence = "probe-" + QByteArray::number(++sequence_);
        QFile part(dir_ + u"/request.part"_s);
        if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || part.write(sequence + ' ' + command + '\n') < 0)
            return "failed: cannot write the request";
        // Closing flushes QFile's buffer, so the whole line is in the file before it gets the name
        // the relay looks for.
        part.close();
        // QFile::rename does not overwrite: a request that is still lying there makes this one
        // fail.
        if (!part.rename(dir_ + u"/request"_s))
            return "failed: cannot hand over the request";
        // Longer than the 20 s the relay gives a pending plug or unplug, so its own "failed: timed
        // out" answer can still arrive.
        const QDeadlineTimer deadline(30s);
        while (!deadline.hasExpired()) {
            QFile reply(dir_ + u"/reply"_s);
            if (reply.open(QIODevice::ReadOnly)) {
                const QByteArray text = reply.readAll().trimmed();
                if (text.startsWith(sequence + ' '))
                    return text.mid(sequence.size() + 1);
            }
            QThread::msleep(5);
        }
        return "failed: no answer to " + command;
    }

    // What has arrived once n bytes have, or the time is up.
    QByteArray received(qsizetype n, std::chrono::milliseconds timeout = 10s) const
    {
        const QDeadlineTimer deadline(timeout);
        QByteArray got;
        // The file is read at least once, even with no time left. The result may be shorter than n
        // after a timeout, or longer if more came, so callers compare the whole content and not
        // just its start.
        do {
            QFile file(dir_ + u"/received"_s);
            if (file.open(QIODevice::ReadOnly))
                got = file.readAll();
            if (got.size() >= n)
                break;
            QThread::msleep(20);
        } while (!deadline.hasExpired());
        return got;
    }

private:
    QString dir_;
    int sequence_ = 0;
};

// A device opened raw at 9600 8N1, without flow control.
class Line {
public:
    // O_NOCTTY keeps the device from becoming the controlling terminal. If the open or a settings
    // call fails, settings_ok_ stays false and usable() reports it.
    explicit Line(const QByteArray &path, int flags = 0)
        : fd_(::open(path.constData(), O_RDWR | O_NOCTTY | flags))
    {
        termios settings{};
        if (fd_ < 0 || ::tcgetattr(fd_, &settings) != 0)
            return;
        ::cfmakeraw(&settings);
        ::cfsetispeed(&settings, B9600);
        ::cfsetospeed(&settings, B9600);
        settings.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
        settings.c_cflag |= CS8 | CLOCAL | CREAD;
        settings_ok_ = ::tcsetattr(fd_, TCSANOW, &settings) == 0;
    }

    ~Line()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // A copy would close the same descriptor a second time.
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    bool usable() const { return fd_ >= 0 && settings_ok_; }
    int fd() const { return fd_; }

    ssize_t write(const QByteArray &bytes) const
    {
        return ::write(fd_, bytes.constData(), size_t(bytes.size()));
    }

    // Bytes still in the tty's output queue, or -1 if the ioctl fails, as it must once the device
    // has been pulled out.
    int queued() const
    {
        int bytes = -1;
        return ::ioctl(fd_, TIOCOUTQ, &bytes) == 0 ? bytes : -1;
    }

    int close()
    {
        const int result = ::close(fd_);
        // Keeps the destructor from closing the number again, which might by then belong to
        // another file.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
    bool settings_ok_ = false;
};

// Needs a raw line: with output processing on, 0x0A could go out as 0x0D 0x0A and 257 bytes would
// arrive.
QByteArray every_byte_value()
{
    QByteArray bytes;
    for (int value = 0; value < 256; ++value)
        bytes.append(char(value));
    return bytes;
}

// Digits in a repeating run, so that a lost or swapped byte shows in a comparison: counting(12) is
// "012345678901".
QByteArray counting(qsizetype size)
{
    QByteArray bytes;
    for (qsizetype i = 0; i < size; ++i)
        bytes.append(char('0' + i % 10));
    return bytes;
}

// What the device sends until `enough` bytes have come or `patience` has passed.
QByteArray hear(const Line &line, qsizetype enough, std::chrono::milliseconds patience)
{
    QByteArray heard;
    const QDeadlineTimer deadline(patience);
    while (heard.size() < enough && !deadline.hasExpired()) {
        pollfd ready{line.fd(), POLLIN, 0};
        std::array<char, 1024> buffer{};
        // Waits at most 50 ms at a time, so the deadline is checked even on a silent line. The
        // last read may overshoot `enough` by up to 1023 bytes.
        if (::poll(&ready, 1, 50) > 0) {
            const ssize_t n = ::read(line.fd(), buffer.data(), buffer.size());
            if (n > 0)
                heard.append(buffer.data(), n);
        }
    }
    return heard;
}

QByteArray read_sysfs(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

} // namespace

class TestGuestProbe : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void every_byte_value_arrives_data();
    void every_byte_value_arrives();
    void stalled_16550_keeps_its_queue();
    void paced_16550_queues_and_tcdrain_waits();
    void ftdi_is_never_stalled();
    void device_talks_to_the_guest_data();
    void device_talks_to_the_guest();
    void pulled_out_device_gives_eio_and_comes_back_data();
    void pulled_out_device_gives_eio_and_comes_back();

private:
    // The device's path in the guest, or empty.
    QByteArray plug(const QByteArray &kind);

    // Shared by all the tests, so that the sequence numbers go on rising from one test to the
    // next.
    Relay relay_;
};

QByteArray TestGuestProbe::plug(const QByteArray &kind)
{
    const QByteArray answer = relay_.ask("plug " + kind);
    // "done /dev/ttyS1" gives "/dev/ttyS1"; a "failed: …" answer gives an empty path.
    return answer.startsWith("done /dev/") ? answer.mid(5) : QByteArray();
}

void TestGuestProbe::initTestCase()
{
    // A skip in initTestCase skips every test of the class.
    if (!relay_.present())
        QSKIP("KELVARO_RELAY_DIR is not set: this runs in the guest of scripts/driver-test");
}

void TestGuestProbe::every_byte_value_arrives_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("16550") << "uart"_ba
                           << "/dev/ttyS1"_ba;
    QTest::newRow("PCI UART") << "pci"_ba
                              << "/dev/ttyS2"_ba;
    QTest::newRow("FTDI") << "usb"_ba
                          << "/dev/ttyUSB0"_ba;
}

void TestGuestProbe::every_byte_value_arrives()
{
    QFETCH(QByteArray, kind);
    QFETCH(QByteArray, path);
    // The plug also empties the relay's received file, so the 256 bytes read back below are this
    // test's own.
    QCOMPARE(plug(kind), path);
    Line line(path);
    QVERIFY2(line.usable(), std::strerror(errno));
    QCOMPARE(line.write(every_byte_value()), 256);
    QCOMPARE(::tcdrain(line.fd()), 0);
    QCOMPARE(relay_.received(256), every_byte_value());
}

void TestGuestProbe::stalled_16550_keeps_its_queue()
{
    const QByteArray path = plug("uart");
    QVERIFY(!path.isEmpty());
    // Must follow the plug, which sets the relay back to reading at full speed.
    QCOMPARE(relay_.ask("stall"), "done"_ba);
    // With O_NONBLOCK, a queue without room for the message shows as a short write instead of a
    // hang.
    Line line(path, O_NONBLOCK);
    QVERIFY(line.usable());
    const QByteArray message = counting(1000);
    QCOMPARE(line.write(message), message.size());
    // Gives the guest time to send whatever the far end still takes. The same count half a second
    // later shows that the queue stands still.
    QThread::msleep(500);
    const int queued = line.queued();
    QThread::msleep(500);
    QCOMPARE(line.queued(), queued);
    QVERIFY2(queued > 500, QByteArray::number(queued).constData());

    // What is not queued has left the guest, but for the UART's 16-byte FIFO.
    const int held = relay_.ask("held").mid(5).toInt();
    // The bound allows one byte beyond the FIFO: 480 held and 510 queued make 990, within 983 to
    // 1000.
    QVERIFY2(held + queued <= 1000 && held + queued >= 1000 - 17,
             (QByteArray::number(held) + " held, " + QByteArray::number(queued) + " queued").constData());

    // The reader has to run again first, or tcdrain would wait on a queue that cannot empty.
    QCOMPARE(relay_.ask("resume"), "done"_ba);
    QCOMPARE(::tcdrain(line.fd()), 0);
    QCOMPARE(relay_.received(message.size()), message);
}

void TestGuestProbe::paced_16550_queues_and_tcdrain_waits()
{
    const QByteArray path = plug("uart");
    QVERIFY(!path.isEmpty());
    // 1920 bytes at 960 a second take 2 s to read. The drain may end sooner, since bytes waiting
    // in the host's socket have already left the guest.
    QCOMPARE(relay_.ask("pace 960"), "done"_ba);
    Line line(path, O_NONBLOCK);
    QVERIFY(line.usable());
    const QByteArray message = counting(1920);
    QCOMPARE(line.write(message), message.size());
    const int queued = line.queued();
    QVERIFY2(queued > 1000, QByteArray::number(queued).constData());

    QElapsedTimer draining;
    draining.start();
    QCOMPARE(::tcdrain(line.fd()), 0);
    // At full speed the queue goes in milliseconds; at 960 B/s in about 1.6 s.
    QVERIFY2(draining.elapsed() >= 1000, QByteArray::number(draining.elapsed()).constData());
    QCOMPARE(line.queued(), 0);
    QCOMPARE(relay_.received(message.size()), message);
    // Counts the bytes received and those still in the socket, so exactly 1920 means that nothing
    // extra followed the message.
    QCOMPARE(relay_.ask("held"), "done 1920"_ba);
}

void TestGuestProbe::ftdi_is_never_stalled()
{
    QVERIFY(!plug("usb").isEmpty());
    // The relay refuses both commands before it touches its reader, so the adapter is still read
    // at full speed.
    QVERIFY(relay_.ask("stall").startsWith("failed: "));
    QVERIFY(relay_.ask("pace 960").startsWith("failed: "));
}

void TestGuestProbe::device_talks_to_the_guest_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::newRow("16550") << "uart"_ba;
    QTest::newRow("FTDI") << "usb"_ba;
}

void TestGuestProbe::device_talks_to_the_guest()
{
    QFETCH(QByteArray, kind);
    const QByteArray path = plug(kind);
    {
        // The inner scope closes this descriptor before the next plug, and the port is then opened
        // afresh.
        Line line(path, O_NONBLOCK);
        QVERIFY(line.usable());
        QCOMPARE(relay_.ask("talk"), "done"_ba);
        // A sixteenth of the 64 KiB that the relay sends, so the talk can still be under way when
        // the next plug cuts it off.
        const QByteArray heard = hear(line, 4096, 10s);
        QVERIFY2(heard.size() >= 4096, QByteArray::number(heard.size()).constData());
        QCOMPARE(heard, QByteArray(heard.size(), 'L'));
    }

    // The next plug ends the talk: what was on its way is all the next test can hear.
    QCOMPARE(plug(kind), path);
    Line next(path, O_NONBLOCK);
    QVERIFY(next.usable());
    // Asks for as much as a whole talk, so in practice it listens for the full second. The limit
    // of 512 bytes below equals eight of the relay's 64-byte steps.
    const QByteArray leftover = hear(next, 65536, 1s);
    QVERIFY2(leftover.size() <= 512, QByteArray::number(leftover.size()).constData());
}

void TestGuestProbe::pulled_out_device_gives_eio_and_comes_back_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<int>("rounds");
    // The second round pulls out a device that has itself been put back.
    QTest::newRow("PCI UART, twice") << "pci"_ba << 2;
    QTest::newRow("FTDI") << "usb"_ba << 1;
}

void TestGuestProbe::pulled_out_device_gives_eio_and_comes_back()
{
    QFETCH(QByteArray, kind);
    QFETCH(int, rounds);
    const QByteArray path = plug(kind);
    QVERIFY(!path.isEmpty());
    // Drops "/dev/": "/dev/ttyS2" leaves "ttyS2".
    const QString sysfs = u"/sys/class/tty/"_s + QString::fromLatin1(path.mid(5));
    for (int round = 0; round < rounds; ++round) {
        Line line(path);
        QVERIFY(line.usable());
        QCOMPARE(line.write("before"), 6);
        QCOMPARE(::tcdrain(line.fd()), 0);
        // Answered only once QEMU has reported the device deleted and the guest has removed its
        // tty, so the write below can fail at once without a wait.
        QCOMPARE(relay_.ask("unplug"), "done"_ba);

        // Cleared so that an EIO found below cannot be left over from an earlier call.
        errno = 0;
        QCOMPARE(line.write("after"), -1);
        QCOMPARE(errno, EIO);
        QCOMPARE(line.queued(), -1);
        if (kind == "usb") {
            QVERIFY(!QFile::exists(QString::fromLatin1(path)));
            QVERIFY(!QFile::exists(sysfs));
        } else {
            // The 8250 core keeps the name with an unprobed placeholder port.
            QCOMPARE(read_sysfs(sysfs + u"/type"_s), "0"_ba);
        }
        // Closed by hand because the destructor ignores the result, and closing must succeed even
        // with the device gone.
        QCOMPARE(line.close(), 0);

        // The device must come back under its old name. The old descriptor stays dead, so the test
        // opens a new one.
        QCOMPARE(plug(kind), path);
        Line again(path);
        QVERIFY(again.usable());
        QCOMPARE(again.write(every_byte_value()), 256);
        QCOMPARE(::tcdrain(again.fd()), 0);
        // "before" is not in here: the plug emptied the file before it put the device back.
        QCOMPARE(relay_.received(256), every_byte_value());
    }
}

QTEST_GUILESS_MAIN(TestGuestProbe)
#include "guest_probe.moc"
