#include "descriptors.h"
#include "literals.h"
#include "port_connection.h"
#include "port_outcome.h"
#include "pty_device.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <future>
#include <string>

using namespace Qt::StringLiterals;
using namespace device_link;
using namespace std::chrono_literals;

namespace {

// Bytes a terminal in cooked mode would translate or act on.
QByteArray raw_frame()
{
    return QByteArray::fromHex("00 0a 0d 0d0a ff 7f 1b 03 04 11 13 1a c4e3bac3 0a");
}

qint64 resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoll(line.substr(6));
    }
    return -1;
}

} // namespace

class TestPortConnection : public QObject {
    Q_OBJECT

private slots:
    void parse_baud_rate_accepts_data();
    void parse_baud_rate_accepts();
    void parse_baud_rate_refuses_data();
    void parse_baud_rate_refuses();

    void frame_arrives_unchanged_data();
    void frame_arrives_unchanged();
    void large_write_arrives_whole_and_in_order();

    void opening_fails_data();
    void opening_fails();
    void port_held_or_forbidden_data();
    void port_held_or_forbidden();
    void second_opening_is_busy();

    void close_releases_the_port();
    void unplugged_device_data();
    void unplugged_device();
    void stalled_device_times_out();
    void chatty_device_is_not_read();
};

void TestPortConnection::parse_baud_rate_accepts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint32>("value");

    QTest::newRow("spaces around") << u" 115200 "_s << 115200;
    QTest::newRow("ideographic space, tab, no-break space") << u"\u3000\t115200\u00A0\n"_s << 115200;
    QTest::newRow("full-width") << u"\uFF19\uFF16\uFF10\uFF10"_s << 9600;
    QTest::newRow("arabic-indic") << u"\u0669\u0666\u0660\u0660"_s << 9600;
    QTest::newRow("mathematical digits, outside the BMP")
        << u"\U0001D7D7\U0001D7D4\U0001D7CE\U0001D7CE"_s << 9600;
    QTest::newRow("plus") << u"+9600"_s << 9600;
    QTest::newRow("separator") << u"96_00"_s << 9600;
    QTest::newRow("several separators") << u"1_152_00"_s << 115200;
    QTest::newRow("negative") << u"-5"_s << -5;
    QTest::newRow("zero") << u"0"_s << 0;
    QTest::newRow("leading zeros") << u"0009600"_s << 9600;
    QTest::newRow("largest") << u"2147483647"_s << INT_MAX;
    QTest::newRow("smallest") << u"-2147483648"_s << INT_MIN;
}

void TestPortConnection::parse_baud_rate_accepts()
{
    QFETCH(QString, text);
    QFETCH(qint32, value);
    QCOMPARE(parse_baud_rate(text), value);
}

void TestPortConnection::parse_baud_rate_refuses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("description");

    const auto not_integer = [](const QString &shown) {
        return u"波特率“%1”不是整数：请只填写数字，例如 115200。"_s.arg(shown);
    };
    const auto too_large = [](const QString &shown) {
        return u"波特率 %1 太大：请填写设备支持的波特率，例如 115200。"_s.arg(shown);
    };
    const QString missing = u"未填写波特率：请填写一个整数，例如 115200。"_s;

    QTest::newRow("fraction") << u"9600.0"_s << not_integer(u"9600.0"_s);
    QTest::newRow("hex") << u"0x2580"_s << not_integer(u"0x2580"_s);
    QTest::newRow("double separator") << u"1__2"_s << not_integer(u"1__2"_s);
    QTest::newRow("inner space") << u"96 00"_s << not_integer(u"96 00"_s);
    QTest::newRow("empty") << QString() << missing;
    QTest::newRow("only spaces") << u"   "_s << missing;
    QTest::newRow("leading separator") << u"_96"_s << not_integer(u"_96"_s);
    QTest::newRow("trailing separator") << u"96_"_s << not_integer(u"96_"_s);
    QTest::newRow("separator after sign") << u"+_96"_s << not_integer(u"+_96"_s);
    QTest::newRow("sign alone") << u"+"_s << not_integer(u"+"_s);
    QTest::newRow("minus alone") << u"-"_s << not_integer(u"-"_s);
    QTest::newRow("two signs") << u"++96"_s << not_integer(u"++96"_s);
    QTest::newRow("space after sign") << u"- 5"_s << not_integer(u"- 5"_s);
    QTest::newRow("superscripts") << u"\u2079\u2076"_s << not_integer(u"\u2079\u2076"_s);
    QTest::newRow("roman numeral") << u"\u2168"_s << not_integer(u"\u2168"_s);
    QTest::newRow("zero-width space is not white space") << u"\u200B9600"_s << not_integer(u"\u200B9600"_s);
    QTest::newRow("lone surrogate") << u"96"_s + QChar(0xD835) << not_integer(u"96"_s + QChar(0xD835));
    QTest::newRow("one too large") << u"2147483648"_s << too_large(u"2147483648"_s);
    QTest::newRow("one too small") << u"-2147483649"_s << too_large(u"-2147483649"_s);
    QTest::newRow("far too large") << u"99999999999999999999"_s << too_large(u"99999999999999999999"_s);
    QTest::newRow("far too large, then junk")
        << u"99999999999999999999x"_s << not_integer(u"99999999999999999999x"_s);
    // What the operator typed is quoted on one line, without the white space around it.
    QTest::newRow("line break inside") << u"1\n2"_s << not_integer(u"1 2"_s);
    QTest::newRow("line separator inside") << u"1\u20282\r"_s << not_integer(u"1 2"_s);
}

void TestPortConnection::parse_baud_rate_refuses()
{
    QFETCH(QString, text);
    QFETCH(QString, description);
    const Outcome outcome = outcome_of([&] { parse_baud_rate(text); });
    QCOMPARE(outcome.kind, u"PortSettingError"_s);
    QCOMPARE(outcome.description, description);
    for (const char16_t line_break : {u'\n', u'\r', u'\u2028'})
        QVERIFY(!outcome.description.contains(line_break));
}

void TestPortConnection::frame_arrives_unchanged_data()
{
    QTest::addColumn<qint32>("baud");
    QTest::newRow("9600") << 9600;
    QTest::newRow("115200") << 115200;
    QTest::newRow("250000, not a standard rate") << 250000;
}

void TestPortConnection::frame_arrives_unchanged()
{
    QFETCH(qint32, baud);
    PtyDevice device;
    PortConnection port(device.slave_path(), baud);
    QVERIFY(port.is_open());
    QCOMPARE(port.baud_rate(), baud);

    const QByteArray frame = raw_frame();
    port.write(frame);
    QCOMPARE(device.read_exactly(frame.size()).toHex(' '), frame.toHex(' '));
    QVERIFY(device.read_available(100ms).isEmpty());
}

void TestPortConnection::large_write_arrives_whole_and_in_order()
{
    PtyDevice device;
    PortConnection port(device.slave_path(), 115200);

    QByteArray message(1 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < message.size(); ++i)
        message[i] = char((i * 131 + (i >> 11)) & 0xff);

    // The pseudo-terminal holds only a few KB, so the write blocks until
    // someone drains the other end.
    auto received = std::async(std::launch::async, [&] { return device.read_exactly(message.size(), 60s); });
    port.write(message);
    const QByteArray got = received.get();
    QCOMPARE(got.size(), message.size());
    QVERIFY(got == message);
}

void TestPortConnection::opening_fails_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<qint32>("baud");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("says"); // %1 stands for the port's name
    QTest::addColumn<QString>("system");

    // Qt's own text where it does not pass the system's on.
    const QString qt_refused = u"（Invalid baud rate value）"_s;
    QTest::newRow("missing path") << u"missing"_s << 115200 << u"PortError"_s
                                  << u"找不到串口 %1：请检查设备是否已连接，或刷新列表后重选。"_s
                                  << system_text(ENOENT);
    QTest::newRow("not a terminal") << u"file"_s << 115200 << u"PortError"_s
                                    << u"无法打开串口 %1：请确认它是串口设备并已连接。"_s
                                    << system_text(ENOTTY);
    QTest::newRow("no name") << u"empty"_s << 115200 << u"PortError"_s
                             << u"未选择串口：请从列表中选择串口，或填写设备路径。"_s << QString();
    QTest::newRow("baud zero") << u"pty"_s << 0 << u"PortSettingError"_s
                               << u"串口 %1 不接受波特率 0：请改用设备支持的波特率，例如 115200。"_s
                               << qt_refused;
    QTest::newRow("baud negative") << u"pty"_s << -1 << u"PortSettingError"_s
                                   << u"串口 %1 不接受波特率 -1：请改用设备支持的波特率，例如 115200。"_s
                                   << qt_refused;
}

void TestPortConnection::opening_fails()
{
    QFETCH(QString, which);
    QFETCH(qint32, baud);
    QFETCH(QString, kind);
    QFETCH(QString, says);
    QFETCH(QString, system);

    PtyDevice device;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString name;
    if (which == u"missing") {
        name = dir.filePath(u"ttyGone0"_s);
    } else if (which == u"file") {
        name = dir.filePath(u"plain"_s);
        QFile file(name);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (which == u"pty") {
        name = device.slave_path();
    }

    const Outcome outcome = outcome_of([&] { PortConnection port(name, baud); });
    QCOMPARE(outcome.kind, kind);
    QCOMPARE(outcome.description, (name.isEmpty() ? says : says.arg(name)) + system);
    if (which == u"pty") {
        // The refusal must not have left the port locked.
        PortConnection again(name, 9600);
        QVERIFY(again.is_open());
    }
}

void TestPortConnection::port_held_or_forbidden_data()
{
    QTest::addColumn<bool>("exclusive");
    QTest::addColumn<QString>("says"); // %1 stands for the port's name
    QTest::addColumn<int>("system_error");

    QTest::newRow("opened exclusively elsewhere")
        << true << u"串口 %1 正被其他程序占用：请关闭占用它的程序后再试。"_s << EBUSY;
    QTest::newRow("no permission") << false
                                   << u"没有权限打开串口 %1：请把当前用户加入 dialout 组"
                                      u"（sudo usermod -aG dialout $USER），重新登录后再试。"_s
                                   << EACCES;
}

// Root ignores both TIOCEXCL and file modes, so the opening is tried in a
// child that has given up root (when it had it) on a pseudo-terminal it made
// itself; the child reports back through a pipe.
void TestPortConnection::port_held_or_forbidden()
{
    QFETCH(bool, exclusive);
    QFETCH(QString, says);
    QFETCH(int, system_error);

    int channel[2];
    QVERIFY(::pipe(channel) == 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::close(channel[0]);
        if (::geteuid() == 0
            && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(10);
        try {
            PtyDevice device;
            const QByteArray path = device.slave_path().toLocal8Bit();
            if (exclusive) {
                const int holder = ::open(path.constData(), O_RDWR | O_NOCTTY);
                if (holder < 0 || ::ioctl(holder, TIOCEXCL) != 0)
                    ::_exit(11);
            } else if (::chmod(path.constData(), 0) != 0) {
                ::_exit(11);
            }
            const Outcome outcome = outcome_of([&] { PortConnection port(device.slave_path(), 115200); });
            const QByteArray report =
                (outcome.kind + u'\n' + device.slave_path() + u'\n' + outcome.description).toUtf8();
            if (::write(channel[1], report.constData(), size_t(report.size())) != report.size())
                ::_exit(12);
        } catch (...) {
            ::_exit(13);
        }
        ::_exit(0);
    }

    ::close(channel[1]);
    QByteArray report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            report.append(buffer, n);
        else if (errno != EINTR)
            break;
    }
    ::close(channel[0]);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);

    const QString text = QString::fromUtf8(report);
    const QString kind = text.section(u'\n', 0, 0);
    const QString path = text.section(u'\n', 1, 1);
    const QString description = text.section(u'\n', 2);
    QCOMPARE(kind, u"PortError"_s);
    QCOMPARE(description, says.arg(path) + system_text(system_error));
}

void TestPortConnection::second_opening_is_busy()
{
    PtyDevice device;
    PortConnection first(device.slave_path(), 115200);
    const Outcome outcome = outcome_of([&] { PortConnection second(device.slave_path(), 115200); });
    QCOMPARE(outcome.kind, u"PortError"_s);
    // Qt finds the lock file before the kernel's exclusive hold.
    QCOMPARE(
        outcome.description,
        u"串口 %1 正被其他程序占用：请关闭占用它的程序后再试。（Permission error while locking the device）"_s
            .arg(device.slave_path()));
    QVERIFY(first.is_open());
}

void TestPortConnection::close_releases_the_port()
{
    PtyDevice device;
    PortConnection port(device.slave_path(), 115200);
    port.close();
    QVERIFY(!port.is_open());
    port.close();
    QVERIFY(!port.is_open());

    const Outcome outcome = outcome_of([&] { port.write(raw_frame()); });
    QCOMPARE(outcome.kind, u"PortError"_s);
    QCOMPARE(outcome.description, u"串口 %1 已关闭：请先打开串口再发送。"_s.arg(device.slave_path()));
    QVERIFY(device.read_available(100ms).isEmpty());

    // Neither the lock nor the exclusive hold may outlive close().
    PortConnection again(device.slave_path(), 115200);
    again.write(raw_frame());
    QCOMPARE(device.read_exactly(raw_frame().size()).toHex(' '), raw_frame().toHex(' '));
}

enum class LineLoss { between_messages, mid_message, descriptor_lost };

void TestPortConnection::unplugged_device_data()
{
    QTest::addColumn<int>("loss");
    QTest::addColumn<QString>("says"); // %1 stands for the port's name
    QTest::addColumn<int>("system_error");

    const QString gone = u"串口 %1 已断开，发送失败：请检查设备连接，然后关闭并重新打开串口。"_s;
    QTest::newRow("between messages") << int(LineLoss::between_messages) << gone << EIO;
    QTest::newRow("in the middle of a message") << int(LineLoss::mid_message) << gone << EIO;
    // The device is still there: this is not an unplug, and must not be called one.
    QTest::newRow("descriptor lost under the port")
        << int(LineLoss::descriptor_lost) << u"向串口 %1 发送失败：请关闭并重新打开串口后再试。"_s << EBADF;
}

void TestPortConnection::unplugged_device()
{
    QFETCH(int, loss);
    QFETCH(QString, says);
    QFETCH(int, system_error);
    PtyDevice device;
    const QList<int> held_before = descriptors_on(device.slave_path());
    const auto held_by_port = [&] {
        QList<int> held = descriptors_on(device.slave_path());
        for (int fd : held_before)
            held.removeAll(fd);
        return held;
    };
    PortConnection port(device.slave_path(), 115200);
    port.write(raw_frame());
    QCOMPARE(device.read_exactly(raw_frame().size()).toHex(' '), raw_frame().toHex(' '));
    QCOMPARE(held_by_port().size(), 1);

    Outcome first;
    switch (LineLoss(loss)) {
    case LineLoss::between_messages:
        device.unplug();
        first = outcome_of([&] { port.write(raw_frame()); });
        break;
    case LineLoss::mid_message: {
        auto pulled = std::async(std::launch::async, [&] {
            device.read_exactly(64 * 1024);
            device.unplug();
        });
        first = outcome_of([&] { port.write(QByteArray(4 << 20, '\x5a')); });
        pulled.get();
        break;
    }
    case LineLoss::descriptor_lost:
        ::close(held_by_port().constFirst());
        first = outcome_of([&] { port.write(raw_frame()); });
        break;
    }
    QCOMPARE(first.kind, u"PortError"_s);
    QCOMPARE(first.description, says.arg(device.slave_path()) + system_text(system_error));
    QVERIFY(port.is_open());
    // Released at once, so nothing keeps retrying the dead line.
    QCOMPARE(held_by_port(), QList<int>());

    // The window's event loop keeps turning between two sends.
    for (int i = 0; i < 1000; ++i)
        QCoreApplication::processEvents();

    const Outcome second = outcome_of([&] { port.write(raw_frame()); });
    QCOMPARE(second.kind, u"PortError"_s);
    QCOMPARE(second.description, first.description);
    QVERIFY(port.is_open());

    port.close();
    QVERIFY(!port.is_open());
}

void TestPortConnection::stalled_device_times_out()
{
    PtyDevice device;
    PortConnection port(device.slave_path(), 115200, 300ms);

    // Nobody reads the master, so the pseudo-terminal fills after a few KB.
    const Outcome outcome = outcome_of([&] { port.write(QByteArray(1 << 20, '\x33')); });
    QCOMPARE(outcome.kind, u"PortWriteTimeout"_s);
    QCOMPARE(outcome.description,
             u"发送超时：设备在 0.3 秒内未接收数据，请检查设备是否上电、接线和波特率是否正确，然后重试。"_s);
    QVERIFY(port.is_open());

    // What had reached the system before the stall may still trickle out; the
    // rest of the failed message must not follow the next one.
    device.read_available();
    port.write(raw_frame());
    QCOMPARE(device.read_exactly(raw_frame().size()).toHex(' '), raw_frame().toHex(' '));
    QVERIFY(device.read_available(100ms).isEmpty());
}

void TestPortConnection::chatty_device_is_not_read()
{
    PtyDevice device;
    PortConnection port(device.slave_path(), 115200);

    const QByteArray chatter(64 * 1024, 'L');
    const qint64 before = resident_kib();
    QVERIFY(before > 0);
    qint64 taken = 0;
    for (int round = 0; round < 20000 && taken < (16 << 20); ++round) {
        taken += device.write_some(chatter);
        QCoreApplication::processEvents();
    }
    const qint64 grown = resident_kib() - before;
    QVERIFY2(grown < 4 * 1024,
             qPrintable(u"grew by %1 KiB while the device sent %2 bytes"_s.arg(grown).arg(taken)));

    port.write(raw_frame());
    QCOMPARE(device.read_exactly(raw_frame().size()).toHex(' '), raw_frame().toHex(' '));
}

QTEST_GUILESS_MAIN(TestPortConnection)
#include "test_port_connection.moc"
