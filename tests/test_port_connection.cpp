/*
 * Runs PortConnection and parse_baud_rate against pseudo-terminals: the connection under test
 * opens the slave path, and PtyDevice plays the device at the other end, reading, sending,
 * stalling or being unplugged. Calls that should fail go through outcome_of, which turns the
 * exception into a kind and a description that the tests compare as text. Cases with several
 * inputs take them from a _data slot. Each test makes its own device, so none depends on a port
 * another has left behind. Memory use and the effective user are read from the running system,
 * which ties the tests to Linux.
 */
#include "descriptors.h"
#include "port_connection.h"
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

using namespace device_link;
using namespace std::chrono_literals;

namespace {

// Which failure a call ended in, and what it told the operator.
struct Outcome {
    // Name of the handler that caught the exception, not necessarily its exact type; "none" when
    // the call returned normally.
    QString kind;
    QString description;
};

// Handlers are tried from top to bottom and the first match wins, so a class must stand ahead of
// any base it derives from, or the base would take its exceptions and report the wrong kind.
// Exceptions outside these four types pass through to the caller.
template <class Call> Outcome outcome_of(Call call)
{
    try {
        call();
    } catch (const PortWriteTimeout &e) {
        return {QStringLiteral("PortWriteTimeout"), e.description()};
    } catch (const PortSettingError &e) {
        return {QStringLiteral("PortSettingError"), e.description()};
    } catch (const PortError &e) {
        return {QStringLiteral("PortError"), e.description()};
    } catch (const LinkFailure &e) {
        return {QStringLiteral("LinkFailure"), e.description()};
    }
    // A call that wrongly succeeds yields "none", which then fails the comparison with the
    // expected kind.
    return {QStringLiteral("none"), QString()};
}

// Builds the ending expected of a description that carries a system error: the system's own text
// in full-width parentheses. Callers match it with endsWith, so nothing may follow the closing
// one.
QString system_text(int error_number)
{
    return u'（' + qt_error_string(error_number) + u'）';
}

// Bytes a terminal in cooked mode would translate or act on.
QByteArray raw_frame()
{
    // fromHex skips the spaces, which only group the digits. With output translation left on, a
    // lone 0a would arrive as 0d 0a, so the frame would change in length as well as in content.
    return QByteArray::fromHex("00 0a 0d 0d0a ff 7f 1b 03 04 11 13 1a c4e3bac3 0a");
}

// Resident memory of this process, taken from the VmRSS line the kernel reports in kB. Dropping
// the six characters of "VmRSS:" leaves padding, number and unit; stoll skips the padding and
// stops at the unit.
qint64 resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoll(line.substr(6));
    }
    // No such line was found; callers must check for this before taking differences.
    return -1;
}

} // namespace

// Qt Test runs the private slots in order of declaration. A slot named like a test plus _data is
// not a test itself: it fills the table first, and the test then runs once per row, fetching the
// columns by name.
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

    QTest::newRow("spaces around") << QStringLiteral(" 115200 ") << 115200;
    QTest::newRow("ideographic space, tab, no-break space")
        << QString::fromUtf16(u"\u3000\t115200\u00A0\n") << 115200;
    QTest::newRow("full-width") << QString::fromUtf16(u"\uFF19\uFF16\uFF10\uFF10") << 9600;
    QTest::newRow("arabic-indic") << QString::fromUtf16(u"\u0669\u0666\u0660\u0660") << 9600;
    // Each of these digits takes two UTF-16 units, so the four digits are eight QChars; reading
    // one QChar at a time would find no digit here.
    QTest::newRow("mathematical digits, outside the BMP")
        << QString::fromUtf16(u"\U0001D7D7\U0001D7D4\U0001D7CE\U0001D7CE") << 9600;
    QTest::newRow("plus") << QStringLiteral("+9600") << 9600;
    QTest::newRow("separator") << QStringLiteral("96_00") << 9600;
    QTest::newRow("several separators") << QStringLiteral("1_152_00") << 115200;
    // Parsing judges only the form and the 32-bit range. Zero and negative rates pass here and are
    // refused on opening, as the "baud zero" and "baud negative" rows of opening_fails_data show.
    QTest::newRow("negative") << QStringLiteral("-5") << -5;
    QTest::newRow("zero") << QStringLiteral("0") << 0;
    QTest::newRow("leading zeros") << QStringLiteral("0009600") << 9600;
    QTest::newRow("largest") << QStringLiteral("2147483647") << INT_MAX;
    // The lower limit has no positive counterpart in 32 bits: reading 2147483648 first and
    // negating it afterwards would overflow a qint32.
    QTest::newRow("smallest") << QStringLiteral("-2147483648") << INT_MIN;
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

    QTest::newRow("fraction") << QStringLiteral("9600.0");
    QTest::newRow("hex") << QStringLiteral("0x2580");
    QTest::newRow("double separator") << QStringLiteral("1__2");
    QTest::newRow("inner space") << QStringLiteral("96 00");
    QTest::newRow("empty") << QString();
    QTest::newRow("only spaces") << QStringLiteral("   ");
    // Together with "double separator", these rows pin the rule that an underscore must stand
    // between two digits: 96_00 passes, while _96, 96_ and +_96 do not.
    QTest::newRow("leading separator") << QStringLiteral("_96");
    QTest::newRow("trailing separator") << QStringLiteral("96_");
    QTest::newRow("separator after sign") << QStringLiteral("+_96");
    QTest::newRow("sign alone") << QStringLiteral("+");
    QTest::newRow("minus alone") << QStringLiteral("-");
    QTest::newRow("two signs") << QStringLiteral("++96");
    QTest::newRow("space after sign") << QStringLiteral("- 5");
    // Superscripts and Roman numerals have a numeric value in Unicode but are not decimal digits,
    // unlike the full-width and Arabic-Indic ones accepted above.
    QTest::newRow("superscripts") << QString::fromUtf16(u"\u2079\u2076");
    QTest::newRow("roman numeral") << QString::fromUtf16(u"\u2168");
    QTest::newRow("zero-width space is not white space") << QString::fromUtf16(u"\u200B9600");
    // 0xD835 is the first half of the pairs that encode the mathematical digits accepted above;
    // without its second half it is no character at all.
    QTest::newRow("lone surrogate") << QString::fromUtf16(u"96") + QChar(0xD835);
    QTest::newRow("one too large") << QStringLiteral("2147483648");
    QTest::newRow("one too small") << QStringLiteral("-2147483649");
    // Also beyond 64 bits, where the largest unsigned value is about 1.8e19, so widening the sum
    // alone would not catch it.
    QTest::newRow("far too large") << QStringLiteral("99999999999999999999");
    QTest::newRow("far too large, then junk") << QStringLiteral("99999999999999999999x");
    // Here and in the next row a break sits between digits, where trimming the ends cannot remove
    // it. If the message quotes the text, the break must not come along.
    QTest::newRow("line break inside") << QStringLiteral("1\n2");
    QTest::newRow("line separator inside") << QString::fromUtf16(u"1\u20282\r");
}

void TestPortConnection::parse_baud_rate_refuses()
{
    QFETCH(QString, text);
    const Outcome outcome = outcome_of([&] { parse_baud_rate(text); });
    QCOMPARE(outcome.kind, QStringLiteral("PortSettingError"));
    QVERIFY(!outcome.description.isEmpty());
    // The operator's message has to stay on one line whatever was typed, so the Unicode line
    // separator counts as a break too.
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
    // Compared as hex so that a mismatch prints readable bytes.
    QCOMPARE(device.read_exactly(frame.size()).toHex(' '), frame.toHex(' '));
    // The exact read stops at the frame's length; this second look catches anything added after
    // it.
    QVERIFY(device.read_available(100ms).isEmpty());
}

void TestPortConnection::large_write_arrives_whole_and_in_order()
{
    PtyDevice device;
    PortConnection port(device.slave_path(), 115200);

    QByteArray message(1 << 20, Qt::Uninitialized);
    // 131 is odd, so 256 successive bytes all differ, and i >> 11 shifts the pattern by one with
    // each 2 KiB block. Byte 0 is 0 and byte 2048 is 1, where the first term alone would give 0
    // again. A lost or swapped block therefore shows up, which a plain repeating pattern would
    // hide.
    for (qsizetype i = 0; i < message.size(); ++i)
        message[i] = char((i * 131 + (i >> 11)) & 0xff);

    // The pseudo-terminal holds only a few KB, so the write blocks until
    // someone drains the other end.
    auto received = std::async(std::launch::async, [&] { return device.read_exactly(message.size(), 60s); });
    port.write(message);
    // Waits for the reader thread and rethrows what it threw. If write() throws first, the
    // future's destructor still waits for the thread, and it runs before message and device go
    // away.
    const QByteArray got = received.get();
    QCOMPARE(got.size(), message.size());
    QVERIFY(got == message);
}

void TestPortConnection::opening_fails_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<qint32>("baud");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("says");

    QTest::newRow("missing path") << QStringLiteral("missing") << 115200 << QStringLiteral("PortError")
                                  << QStringLiteral("找不到串口");
    QTest::newRow("not a terminal") << QStringLiteral("file") << 115200 << QStringLiteral("PortError")
                                    << QStringLiteral("无法打开串口");
    // "empty" matches no branch in opening_fails, so the name stays a null QString.
    QTest::newRow("no name") << QStringLiteral("empty") << 115200 << QStringLiteral("PortError")
                             << QStringLiteral("未选择串口");
    QTest::newRow("baud zero") << QStringLiteral("pty") << 0 << QStringLiteral("PortSettingError")
                               << QStringLiteral("波特率 0");
    QTest::newRow("baud negative") << QStringLiteral("pty") << -1 << QStringLiteral("PortSettingError")
                                   << QStringLiteral("波特率 -1");
}

void TestPortConnection::opening_fails()
{
    QFETCH(QString, which);
    QFETCH(qint32, baud);
    QFETCH(QString, kind);
    QFETCH(QString, says);

    PtyDevice device;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString name;
    if (which == u"missing") {
        name = dir.filePath(QStringLiteral("ttyGone0"));
    } else if (which == u"file") {
        name = dir.filePath(QStringLiteral("plain"));
        QFile file(name);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (which == u"pty") {
        name = device.slave_path();
    }

    const Outcome outcome = outcome_of([&] { PortConnection port(name, baud); });
    QCOMPARE(outcome.kind, kind);
    QVERIFY2(outcome.description.contains(says), qPrintable(outcome.description));
    QVERIFY2(outcome.description.contains(name), qPrintable(outcome.description));
    QVERIFY(!outcome.description.contains(u'\n'));
    // Only a missing path has its system error pinned here; the other rows are checked by kind and
    // wording.
    if (which == u"missing")
        QVERIFY2(outcome.description.endsWith(system_text(ENOENT)), qPrintable(outcome.description));
    if (which == u"pty") {
        // The refusal must not have left the port locked.
        PortConnection again(name, 9600);
        QVERIFY(again.is_open());
    }
}

void TestPortConnection::port_held_or_forbidden_data()
{
    QTest::addColumn<bool>("exclusive");
    QTest::addColumn<QString>("says");
    QTest::addColumn<int>("system_error");

    QTest::newRow("opened exclusively elsewhere") << true << QStringLiteral("正被其他程序占用") << EBUSY;
    QTest::newRow("no permission") << false << QStringLiteral("dialout") << EACCES;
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
    // The child must leave through _exit on every path. Returning, as a failing QVERIFY does,
    // would carry on with the remaining tests in a second process. The exit codes tell the parent
    // which step failed: 10 giving up root, 11 preparing the port, 12 reporting, 13 an unexpected
    // exception.
    if (child == 0) {
        ::close(channel[0]);
        // The user goes last: once it is no longer root, the process may not change its groups.
        if (::geteuid() == 0
            && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(10);
        try {
            PtyDevice device;
            const QByteArray path = device.slave_path().toLocal8Bit();
            if (exclusive) {
                // Stays open until the child exits, because the exclusive mark has to be in force
                // while PortConnection tries the same path.
                const int holder = ::open(path.constData(), O_RDWR | O_NOCTTY);
                if (holder < 0 || ::ioctl(holder, TIOCEXCL) != 0)
                    ::_exit(11);
            } else if (::chmod(path.constData(), 0) != 0) {
                ::_exit(11);
            }
            const Outcome outcome = outcome_of([&] { PortConnection port(device.slave_path(), 115200); });
            // Kind on the first line, description after it; the parent splits at the first line
            // break.
            const QByteArray report = (outcome.kind + u'\n' + outcome.description).toUtf8();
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
    // Read returns 0 only when no write end is left open, hence the parent's close of its own copy
    // above; the child's goes when it exits. Reading to the end before waitpid also means the
    // child cannot hang on a full pipe while the parent waits for it.
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            report.append(buffer, n);
        else if (errno != EINTR)
            break;
    }
    ::close(channel[0]);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    // False when a signal killed the child; the exit code means something only after a normal
    // exit.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);

    const QString text = QString::fromUtf8(report);
    const QString kind = text.section(u'\n', 0, 0);
    // Takes everything from the second line on, so further line breaks in the description would be
    // kept.
    const QString description = text.section(u'\n', 1);
    QCOMPARE(kind, QStringLiteral("PortError"));
    QVERIFY2(description.contains(says), qPrintable(description));
    QVERIFY2(description.endsWith(system_text(system_error)), qPrintable(description));
}

void TestPortConnection::second_opening_is_busy()
{
    PtyDevice device;
    PortConnection first(device.slave_path(), 115200);
    // No privileges are dropped here, so the refusal must also come when the tests run as root,
    // whom TIOCEXCL does not stop.
    const Outcome outcome = outcome_of([&] { PortConnection second(device.slave_path(), 115200); });
    QCOMPARE(outcome.kind, QStringLiteral("PortError"));
    QVERIFY2(outcome.description.contains(QStringLiteral("正被其他程序占用")),
             qPrintable(outcome.description));
    // The refused attempt must not disturb the connection that holds the port.
    QVERIFY(first.is_open());
}

void TestPortConnection::close_releases_the_port()
{
    PtyDevice device;
    PortConnection port(device.slave_path(), 115200);
    port.close();
    QVERIFY(!port.is_open());
    // Closing twice is allowed and changes nothing.
    port.close();
    QVERIFY(!port.is_open());

    // A closed connection must refuse to write rather than reopen the port; the empty read below
    // confirms that no byte got out.
    const Outcome outcome = outcome_of([&] { port.write(raw_frame()); });
    QCOMPARE(outcome.kind, QStringLiteral("PortError"));
    QVERIFY(device.read_available(100ms).isEmpty());

    // Neither the lock nor the exclusive hold may outlive close().
    PortConnection again(device.slave_path(), 115200);
    again.write(raw_frame());
    QCOMPARE(device.read_exactly(raw_frame().size()).toHex(' '), raw_frame().toHex(' '));
}

void TestPortConnection::unplugged_device_data()
{
    QTest::addColumn<bool>("mid_message");
    QTest::newRow("between messages") << false;
    QTest::newRow("in the middle of a message") << true;
}

void TestPortConnection::unplugged_device()
{
    QFETCH(bool, mid_message);
    PtyDevice device;
    PortConnection port(device.slave_path(), 115200);
    port.write(raw_frame());
    QCOMPARE(device.read_exactly(raw_frame().size()).toHex(' '), raw_frame().toHex(' '));
    // Shows that descriptors_on does find the open port, without which the empty list expected
    // after the unplugging would prove nothing.
    QVERIFY(!descriptors_on(device.slave_path()).isEmpty());

    Outcome first;
    if (mid_message) {
        // The device takes 64 KiB of a 4 MiB message and then vanishes, so the write is still
        // under way when the line dies.
        auto pulled = std::async(std::launch::async, [&] {
            device.read_exactly(64 * 1024);
            device.unplug();
        });
        first = outcome_of([&] { port.write(QByteArray(4 << 20, '\x5a')); });
        // Joins the helper thread, so the device is no longer in use there when the checks below
        // begin.
        pulled.get();
    } else {
        device.unplug();
        first = outcome_of([&] { port.write(raw_frame()); });
    }
    QCOMPARE(first.kind, QStringLiteral("PortError"));
    QVERIFY2(first.description.endsWith(system_text(EIO)), qPrintable(first.description));
    // Losing the device does not count as closing: is_open() stays true until close() is called,
    // although the descriptor is already gone.
    QVERIFY(port.is_open());
    // Released at once, so nothing keeps retrying the dead line.
    QCOMPARE(descriptors_on(device.slave_path()), QList<int>());

    // The window's event loop keeps turning between two sends.
    for (int i = 0; i < 1000; ++i)
        QCoreApplication::processEvents();

    const Outcome second = outcome_of([&] { port.write(raw_frame()); });
    QCOMPARE(second.kind, QStringLiteral("PortError"));
    // The later write repeats the first failure word for word, so the operator still reads the
    // original cause, EIO, and not an error about a missing descriptor.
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
    QCOMPARE(outcome.kind, QStringLiteral("PortWriteTimeout"));
    // The 300 ms limit given to the constructor is shown to the operator in seconds.
    QVERIFY2(outcome.description.contains(QStringLiteral("0.3 秒")), qPrintable(outcome.description));
    // Unlike an unplugged device, a stalled one leaves the connection usable, which the next write
    // relies on.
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
    // Rules out the -1 of a failed reading, which would distort the difference below.
    QVERIFY(before > 0);
    qint64 taken = 0;
    // Ends at 16 MiB taken or after 20000 rounds. The second limit is needed because an unread
    // line fills up and then takes nothing more, so the byte count alone might never be reached.
    for (int round = 0; round < 20000 && taken < (16 << 20); ++round) {
        taken += device.write_some(chatter);
        QCoreApplication::processEvents();
    }
    const qint64 grown = resident_kib() - before;
    // Growth is limited to 4 MiB, well below the 16 MiB offered: a connection that buffered the
    // whole chatter would exceed it.
    QVERIFY2(
        grown < 4 * 1024,
        qPrintable(QStringLiteral("grew by %1 KiB while the device sent %2 bytes").arg(grown).arg(taken)));

    // Unread input must not block the other direction: the frame still gets through while the
    // chatter is waiting.
    port.write(raw_frame());
    QCOMPARE(device.read_exactly(raw_frame().size()).toHex(' '), raw_frame().toHex(' '));
}

// Creates a QCoreApplication, which processEvents() needs, without requiring a display. The moc
// include has to follow the class, since Q_OBJECT is used in a source file here.
QTEST_GUILESS_MAIN(TestPortConnection)
#include "test_port_connection.moc"
