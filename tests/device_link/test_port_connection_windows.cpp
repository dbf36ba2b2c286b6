// The port connection on Windows, run under Wine: COM1 is a pseudo-terminal
// owned by tests/wine/pty_relay, which plays the device (see relay_device.h).
#include "port_connection.h"
#include "port_outcome.h"
#include "relay_device.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTest>

#include <windows.h>

#include <future>

using namespace device_link;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

QByteArray every_byte_value()
{
    QByteArray bytes(256, Qt::Uninitialized);
    for (int i = 0; i < 256; ++i)
        bytes[i] = char(i);
    return bytes;
}

// Windows' own words for an error code, in brackets, as the operator reads them.
QString system_text(DWORD error)
{
    wchar_t *text = nullptr;
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                              | FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    const QString words = QString::fromWCharArray(text, qsizetype(length)).trimmed();
    ::LocalFree(text);
    return u'（' + words + u'）';
}

// A COM port nobody has mapped.
QString missing_port()
{
    const QStringList present = list_port_names();
    for (int n = 9;; ++n) {
        const QString name = u"COM%1"_s.arg(n);
        if (!present.contains(name))
            return name;
    }
}

} // namespace

class TestPortConnectionWindows : public QObject {
    Q_OBJECT

private slots:
    void ports_are_named_as_windows_shows_them();

    void frame_arrives_unchanged_data();
    void frame_arrives_unchanged();
    void line_is_set_to_8n1_data();
    void line_is_set_to_8n1();
    void large_write_arrives_whole_and_in_order();

    void opening_fails_data();
    void opening_fails();
    void port_in_use_is_busy();
    void close_releases_the_port();

    void unplugged_device_data();
    void unplugged_device();
    void stalled_device_times_out();
    void cancelled_write_drops_its_rest();
    void chatty_device_is_not_read();
};

void TestPortConnectionWindows::ports_are_named_as_windows_shows_them()
{
    RelayDevice device;
    const QStringList names = list_port_names();
    QVERIFY2(names.contains(RelayDevice::port_name()), qPrintable(names.join(u' ')));
    static const QRegularExpression com(u"^COM[1-9][0-9]*$"_s);
    for (const QString &name : names)
        QVERIFY2(com.match(name).hasMatch(), qPrintable(name));
}

void TestPortConnectionWindows::frame_arrives_unchanged_data()
{
    QTest::addColumn<qint32>("baud");
    QTest::addColumn<QByteArray>("frame");
    QTest::newRow("every byte value") << 115200 << every_byte_value();
    QTest::newRow("a GBK frame at 9600")
        << 9600 << QByteArray::fromHex("7e7e4040737369643a d6d0cec4 3b7077643a 703b4077 3b40407e7e0a");
    QTest::newRow("line controls") << 115200
                                   << QByteArray::fromHex("00 0a 0d 0d0a ff 7f 1b 03 04 11 13 1a 0a");
}

void TestPortConnectionWindows::frame_arrives_unchanged()
{
    QFETCH(qint32, baud);
    QFETCH(QByteArray, frame);
    RelayDevice device;
    PortConnection port(RelayDevice::port_name(), baud);
    QVERIFY(port.is_open());
    port.write(frame);
    QCOMPARE(device.read_exactly(frame.size()).toHex(' '), frame.toHex(' '));
    QVERIFY(device.read_available().isEmpty());
}

void TestPortConnectionWindows::line_is_set_to_8n1_data()
{
    QTest::addColumn<qint32>("baud");
    QTest::newRow("9600") << 9600;
    QTest::newRow("115200") << 115200;
}

// Read back on the Linux side, from the pseudo-terminal Wine configured.
void TestPortConnectionWindows::line_is_set_to_8n1()
{
    QFETCH(qint32, baud);
    RelayDevice device;
    PortConnection port(RelayDevice::port_name(), baud);
    QCOMPARE(device.line_settings(), u"%1 8N1 no flow control"_s.arg(baud));
}

void TestPortConnectionWindows::large_write_arrives_whole_and_in_order()
{
    RelayDevice device;
    PortConnection port(RelayDevice::port_name(), 115200);
    QByteArray message(1 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < message.size(); ++i)
        message[i] = char((i * 131 + (i >> 11)) & 0xff);
    port.write(message);
    const QByteArray got = device.read_exactly(message.size(), 60s);
    QCOMPARE(got.size(), message.size());
    QVERIFY(got == message);
}

// Wine takes every baud rate, 0 and negative ones included, so a refused
// rate cannot be shown here.
void TestPortConnectionWindows::opening_fails_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("says");
    const QString missing = missing_port();
    QTest::newRow("no such port") << missing
                                  << u"找不到串口 %1：请检查设备是否已连接，或刷新列表后重选。"_s.arg(missing)
            + system_text(ERROR_FILE_NOT_FOUND);
    QTest::newRow("no name") << QString() << u"未选择串口：请从列表中选择串口，或填写设备路径。"_s;
}

void TestPortConnectionWindows::opening_fails()
{
    QFETCH(QString, name);
    QFETCH(QString, says);
    RelayDevice device;
    const Outcome outcome = outcome_of([&] { PortConnection port(name, 115200); });
    QCOMPARE(outcome.kind, u"PortError"_s);
    QCOMPARE(outcome.description, says);
}

// Windows gives a serial port to one program at a time and answers any other
// with ERROR_ACCESS_DENIED. Wine does not keep ports exclusive, so the answer
// is brought about by the port's permissions instead.
void TestPortConnectionWindows::port_in_use_is_busy()
{
    RelayDevice device;
    device.forbid();
    const Outcome outcome = outcome_of([&] { PortConnection port(RelayDevice::port_name(), 115200); });
    QCOMPARE(outcome.kind, u"PortError"_s);
    QCOMPARE(outcome.description,
             u"串口 COM1 正被其他程序占用：请关闭占用它的程序后再试。"_s + system_text(ERROR_ACCESS_DENIED));
}

void TestPortConnectionWindows::close_releases_the_port()
{
    RelayDevice device;
    PortConnection port(RelayDevice::port_name(), 115200);
    QVERIFY(device.holders() > 0);
    port.close();
    QVERIFY(!port.is_open());
    QCOMPARE(device.holders(), 0);
    const Outcome outcome = outcome_of([&] { port.write("late"); });
    QCOMPARE(outcome.kind, u"PortError"_s);
    QCOMPARE(outcome.description, u"串口 COM1 已关闭：请先打开串口再发送。"_s);

    PortConnection again(RelayDevice::port_name(), 115200);
    again.write("again\n");
    QCOMPARE(device.read_available(), QByteArray("again\n"));
}

void TestPortConnectionWindows::unplugged_device_data()
{
    QTest::addColumn<bool>("mid_message");
    QTest::newRow("between messages") << false;
    QTest::newRow("in the middle of a message") << true;
}

void TestPortConnectionWindows::unplugged_device()
{
    QFETCH(bool, mid_message);
    RelayDevice device;
    PortConnection port(RelayDevice::port_name(), 115200);
    port.write("hello\n");
    QCOMPARE(device.read_exactly(6), QByteArray("hello\n"));
    QVERIFY(device.holders() > 0);

    Outcome first;
    if (mid_message) {
        auto pulled = std::async(std::launch::async, [&] {
            device.read_exactly(64 * 1024);
            device.unplug();
        });
        first = outcome_of([&] { port.write(QByteArray(4 << 20, '\x5a')); });
        pulled.get();
    } else {
        device.unplug();
        first = outcome_of([&] { port.write("lost\n"); });
    }
    QCOMPARE(first.kind, u"PortError"_s);
    // What Wine answers; Windows' USB-serial drivers answer with other codes.
    QCOMPARE(first.description,
             u"串口 COM1 已断开，发送失败：请检查设备连接，然后关闭并重新打开串口。"_s
                 + system_text(ERROR_NOT_READY));
    QVERIFY(port.is_open());
    // Released at once, so nothing keeps retrying the dead line.
    QCOMPARE(device.holders(), 0);

    // The window's event loop keeps turning between two sends.
    for (int i = 0; i < 1000; ++i)
        QCoreApplication::processEvents();

    for (int again = 0; again < 3; ++again) {
        const Outcome later = outcome_of([&] { port.write("lost\n"); });
        QCOMPARE(later.kind, u"PortError"_s);
        QCOMPARE(later.description, first.description);
    }
    QVERIFY(port.is_open());
    port.close();
    QVERIFY(!port.is_open());
}

void TestPortConnectionWindows::stalled_device_times_out()
{
    RelayDevice device;
    PortConnection port(RelayDevice::port_name(), 115200, 300ms);
    device.stall();
    const Outcome outcome = outcome_of([&] { port.write(QByteArray(1 << 20, '\x33')); });
    QCOMPARE(outcome.kind, u"PortWriteTimeout"_s);
    QCOMPARE(outcome.description,
             u"发送超时：设备在 0.3 秒内未接收数据，请检查设备是否上电、接线和波特率是否正确，然后重试。"_s);
    QVERIFY(port.is_open());

    // What had reached the system before the stall may still trickle out; the
    // rest of the failed message must not follow the next one.
    device.resume();
    device.read_available();
    const QByteArray frame = every_byte_value();
    port.write(frame);
    QCOMPARE(device.read_exactly(frame.size()).toHex(' '), frame.toHex(' '));
    QVERIFY(device.read_available().isEmpty());
}

namespace {

// Lets a write wait through `allowed` progress calls, then stops it.
struct StopAfter : WriteProgress {
    explicit StopAfter(int allowed) : allowed(allowed) {}
    bool proceed(qsizetype, qsizetype) override { return ++calls <= allowed; }
    int allowed;
    int calls = 0;
};

} // namespace

// The write still pending with the driver is called off, and nothing of the
// stopped message follows the next one.
void TestPortConnectionWindows::cancelled_write_drops_its_rest()
{
    RelayDevice device;
    PortConnection port(RelayDevice::port_name(), 115200);
    device.stall();
    StopAfter hook(5);
    const Outcome outcome = outcome_of([&] { port.write(QByteArray(1 << 20, '\x33'), &hook); });
    QCOMPARE(outcome.kind, u"PortWriteCancelled"_s);
    QCOMPARE(hook.calls, 6);
    QVERIFY(port.is_open());

    device.resume();
    device.read_available();
    const QByteArray frame = every_byte_value();
    port.write(frame);
    QCOMPARE(device.read_exactly(frame.size()).toHex(' '), frame.toHex(' '));
    QVERIFY(device.read_available().isEmpty());
}

// The port is opened for reading too (Wine needs that for the line settings),
// but what the device says stays with the system.
void TestPortConnectionWindows::chatty_device_is_not_read()
{
    RelayDevice device;
    PortConnection port(RelayDevice::port_name(), 115200);
    for (int round = 0; round < 10; ++round) {
        device.talk();
        for (int i = 0; i < 100; ++i)
            QCoreApplication::processEvents();
    }
    const QByteArray frame = every_byte_value();
    port.write(frame);
    QCOMPARE(device.read_exactly(frame.size()).toHex(' '), frame.toHex(' '));
    QVERIFY(device.read_available().isEmpty());
}

QTEST_GUILESS_MAIN(TestPortConnectionWindows)
#include "test_port_connection_windows.moc"
