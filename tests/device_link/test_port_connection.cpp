// The port connection against whichever line stands behind the device (see
// line_device.h): a pseudo-terminal here, the real UART, PCI UART and USB
// adapter of a QEMU guest (scripts/driver-test), or COM1 under Wine
// (scripts/windows-test). Cases that need what only one of them has skip
// elsewhere.
#include "failure_of.h"
#include "input_queue.h"
#include "line_device.h"
#include "literals.h"
#include "loop_ticks.h"
#include "numbered.h"
#include "port_connection.h"
#include "port_link.h"
#include "port_messages.h"
#include "serial_line.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#ifdef Q_OS_WIN
#include "windows_driver_model.h"
#include "windows_open_model.h"

#include <QSerialPort>

#include <windows.h>
#else
#include "descriptors.h"
#include "pty_device.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#endif

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

using namespace Qt::StringLiterals;
using namespace device_link;
using namespace std::chrono_literals;
using Kind = LineDevice::Kind;
using Can = LineDevice::Can;

namespace {

// The driver calls made while it lives, with the thread that made each.
class DriverCalls {
public:
    using Call = std::pair<Qt::HANDLE, QByteArray>;
    DriverCalls() { platform::watch_driver_calls(&note); }
    ~DriverCalls() { platform::watch_driver_calls(nullptr); }
    DriverCalls(const DriverCalls &) = delete;
    DriverCalls &operator=(const DriverCalls &) = delete;

    QList<Call> take()
    {
        const std::lock_guard lock(mutex());
        return std::exchange(made(), {});
    }

private:
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static QList<Call> &made()
    {
        static QList<Call> calls;
        return calls;
    }
    static void note(const char *call)
    {
        const std::lock_guard lock(mutex());
        made().append({QThread::currentThreadId(), QByteArray(call)});
    }
};

// A driver that holds the link's thread in its wait until sent, deaf to
// every call that would end it, until let go: its first wait is held.
class HeldWait {
public:
    HeldWait()
    {
        {
            const std::lock_guard lock(gate().mutex);
            gate().used = gate().holding = gate().let_go = false;
        }
        platform::watch_driver_calls(&note);
    }
    ~HeldWait()
    {
        let_go();
        platform::watch_driver_calls(nullptr);
    }
    HeldWait(const HeldWait &) = delete;
    HeldWait &operator=(const HeldWait &) = delete;

    bool holding() const
    {
        const std::lock_guard lock(gate().mutex);
        return gate().holding;
    }
    void let_go()
    {
        const std::lock_guard lock(gate().mutex);
        gate().let_go = true;
        gate().changed.notify_all();
    }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool used = false;
        bool holding = false;
        bool let_go = false;
    };
    static Gate &gate()
    {
        static Gate g;
        return g;
    }
    static void note(const char *call)
    {
        Gate &g = gate();
        std::unique_lock lock(g.mutex);
        if (std::string_view(call) != "drain" || std::exchange(g.used, true))
            return;
        g.holding = true;
        // Never for good: a test that fails must still end.
        g.changed.wait_for(lock, 30s, [&] { return g.let_go; });
        g.holding = false;
    }
};

// The link's answer to `request`, once it has come.
LinkOutcome answer_of(PortLink &link, const std::function<void()> &request)
{
    QSignalSpy answered(&link, &PortLink::finished);
    request();
    if (!answered.wait(20'000))
        return {LinkOutcome::Kind::port_error, u"<no answer>"_s};
    return answered.takeFirst().at(0).value<LinkOutcome>();
}

// The asking side of a row, as the window is: each request goes to
// a link, and the asking thread's event loop is timed until its answer. The
// line's thread may wait in a driver as long as the driver likes; the asking
// thread must turn well within a fifth of a second all along.
struct LinkRun {
    explicit LinkRun(std::chrono::milliseconds stall_timeout = PortConnection::default_stall_timeout)
        : link(stall_timeout)
    {
        QObject::connect(&link, &PortLink::progress, &link, [this](qsizetype done, qsizetype total) {
            done_ever_above_total = done_ever_above_total || done > total;
        });
    }
    // The link closes its port on its own thread: the driver model it asks
    // must outlive that.
    ~LinkRun()
    {
        link.let_go();
        if (!PortLink::threads_end_within(10s))
            qWarning("a link's thread is still in the driver");
    }
    LinkRun(const LinkRun &) = delete;
    LinkRun &operator=(const LinkRun &) = delete;

    // The answer to `request`, which may go on asking (cancel()) while it waits.
    LinkOutcome run(const std::function<void()> &request)
    {
        LoopTicks loop(10ms);
        LinkOutcome outcome = answer_of(link, request);
        loop.stop();
        longest = std::max(longest, loop.longest_gap());
        return outcome;
    }
    LinkOutcome open(const QString &name, qint32 baud_rate = 115200)
    {
        return run([&] { link.open(name, baud_rate); });
    }
    LinkOutcome send(const QByteArray &bytes)
    {
        return run([&] { link.send(bytes); });
    }
    LinkOutcome close()
    {
        return run([&] { link.close(); });
    }

    bool kept_turning() const
    {
        qInfo("the longest gap between two turns of the event loop: %lld ms", qlonglong(longest.count()));
        return longest < 200ms;
    }
    QByteArray gap() const
    {
        return QByteArray::number(qlonglong(longest.count())) + " ms between two turns";
    }

    PortLink link;
    std::chrono::milliseconds longest{0};
    bool done_ever_above_total = false;
};

QByteArray every_byte_value()
{
    QByteArray bytes(256, Qt::Uninitialized);
    for (int i = 0; i < 256; ++i)
        bytes[i] = char(i);
    return bytes;
}

// Bytes a terminal in cooked mode would translate or act on.
QByteArray line_controls()
{
    return hex("00 0a 0d 0d0a ff 7f 1b 03 04 11 13 1a c4e3bac3 0a");
}

#ifdef Q_OS_WIN
// Windows' own words for an error code, in brackets, as the operator reads
// them: Wine's, in English, where the suite runs.
QString system_text_of(DWORD error)
{
    static const std::map<DWORD, const char16_t *> wine_says{
        {ERROR_FILE_NOT_FOUND, u"File not found."},
        {ERROR_ACCESS_DENIED, u"Access denied."},
        {ERROR_INVALID_PARAMETER, u"Invalid parameter."},
        {ERROR_INVALID_HANDLE, u"Invalid handle."},
        {ERROR_NOT_READY, u"Not ready."},
        {ERROR_BAD_COMMAND, u"Bad command."},
        {ERROR_GEN_FAILURE, u"General failure."},
        {ERROR_DEV_NOT_EXIST, u"Device does not exist."},
        {ERROR_SEM_TIMEOUT, u"Semaphore timeout."},
        {ERROR_OPERATION_ABORTED, u"I/O operation aborted."},
        {ERROR_IO_DEVICE, u"I/O device error."},
        {ERROR_DEVICE_NOT_CONNECTED, u"The device is not connected."},
        {ERROR_DEVICE_REMOVED, u"Device removed."},
    };
    return u'（' + QString::fromUtf16(wine_says.at(error)) + u'）';
}

// What an unplugged line answers: Wine's code; Windows' USB-serial drivers answer with others.
QStringList unplug_texts(Kind)
{
    return {system_text_of(ERROR_NOT_READY)};
}

// `says` with the port's name in place of its %1, if it has one.
QString named(const QString &says, const QString &port)
{
    return says.contains(u"%1"_s) ? says.arg(port) : says;
}

#else
// A USB adapter caught in the middle of a write may answer ENODEV instead of EIO.
QStringList unplug_texts(Kind kind)
{
    if (kind == Kind::usb)
        return {system_text(EIO), system_text(ENODEV)};
    return {system_text(EIO)};
}

#endif

// A name no port bears, in `dir` where names are paths.
QString absent_port(const QTemporaryDir &dir)
{
#ifdef Q_OS_WIN
    // A COM port nobody has mapped.
    static_cast<void>(dir);
    const QStringList present = list_port_names();
    QString name;
    for (int n = 9; name.isEmpty() || present.contains(name); ++n)
        name = u"COM%1"_s.arg(n);
    return name;
#else
    return dir.filePath(u"ttyGone0"_s);
#endif
}

const QString gone_wording = u"串口 %1 已断开，发送失败：请检查设备连接，然后关闭并重新打开串口。"_s;

// Records what a write reported, and stops it when told to.
struct Recorder : WriteProgress {
    bool proceed(qsizetype done, qsizetype total) override
    {
        reports.append({done, total});
        return stop_after < 0 || reports.size() <= stop_after;
    }
    QList<std::pair<qsizetype, qsizetype>> reports;
    qsizetype stop_after = -1;
};

} // namespace

class TestPortConnection : public QObject {
    Q_OBJECT

private slots:
    // A link's thread goes on closing its port once the link has gone: no
    // row starts while one from the last is still at it.
    void cleanup() { QVERIFY(PortLink::threads_end_within(10s)); }

    void parse_baud_rate_accepts_data();
    void parse_baud_rate_accepts();
    void parse_baud_rate_refuses_data();
    void parse_baud_rate_refuses();

    void frame_arrives_unchanged_data();
    void frame_arrives_unchanged();
    void line_is_set_to_8n1_data();
    void line_is_set_to_8n1();
    void large_write_arrives_whole_and_in_order();

    void opening_fails_data();
    void opening_fails();
    void names_no_port_can_bear_data();
    void names_no_port_can_bear();
    void port_names_ignore_case_on_windows_data();
    void port_names_ignore_case_on_windows();
    void port_in_use_is_busy_data();
    void port_in_use_is_busy();
    void one_thread_calls_the_driver_data();
    void one_thread_calls_the_driver();
    void abandoned_opening_closes_what_it_opened();
    void driver_that_keeps_the_thread_data();
    void driver_that_keeps_the_thread();
    void windows_settings_refused_on_open_data();
    void windows_settings_refused_on_open();

    void write_returns_once_the_bytes_have_left_data();
    void write_returns_once_the_bytes_have_left();
    void close_after_a_send_has_everything_out();
    void close_releases_the_port();
    void stalled_device_times_out();
    void progress_hook_time_is_not_the_lines();
    void cancelled_write_drops_its_rest();
    void cancel_from_the_asking_thread_leaves_a_clean_line();
    void unplugged_device_data();
    void unplugged_device();
    void close_waits_for_what_is_queued();
    void unplug_while_closing_is_a_failure();
    void port_list_follows_the_devices();
    void chatty_device_is_not_read();
    void windows_writes_stay_out_of_qts_way_data();
    void windows_writes_stay_out_of_qts_way();
    void windows_driver_answers_data();
    void windows_driver_answers();
    void windows_flush_answers_data();
    void windows_flush_answers();
    void windows_write_answers_data();
    void windows_write_answers();
    void windows_flush_ends_on_cancel_or_stall_data();
    void windows_flush_ends_on_cancel_or_stall();
    void windows_flush_deaf_to_purge_and_cancel_data();
    void windows_flush_deaf_to_purge_and_cancel();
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
    const Failure outcome = failure_of([&] { parse_baud_rate(text); });
    QCOMPARE(outcome.kind, Failure::Kind::setting);
    QCOMPARE(outcome.description, description);
    for (const char16_t line_break : {u'\n', u'\r', u'\u2028'})
        QVERIFY(!outcome.description.contains(line_break));
}

void TestPortConnection::frame_arrives_unchanged_data()
{
    QTest::addColumn<qint32>("baud");
    QTest::addColumn<QByteArray>("frame");
    QTest::newRow("every byte value") << 115200 << every_byte_value();
    // SSID 中文, password p;@w.
    QTest::newRow("a GBK frame at 9600")
        << 9600 << QByteArray("~~@@ssid:" + hex("d6d0cec4") + ";pwd:p;@w;@@~~\n");
    QTest::newRow("line controls") << 115200 << line_controls();
    QTest::newRow("250000, not a standard rate") << 250000 << line_controls();
}

void TestPortConnection::frame_arrives_unchanged()
{
    QFETCH(qint32, baud);
    QFETCH(QByteArray, frame);
    const auto device = plug_device();
    PortConnection port(device->port_name(), baud);
    QVERIFY(port.is_open());
    QCOMPARE(port.baud_rate(), baud);
    port.write(frame);
    QCOMPARE(device->read_exactly(frame.size()).toHex(' '), frame.toHex(' '));
    QVERIFY(device->read_available().isEmpty());
}

void TestPortConnection::line_is_set_to_8n1_data()
{
    QTest::addColumn<qint32>("baud");
    QTest::newRow("9600") << 9600;
    QTest::newRow("115200") << 115200;
}

void TestPortConnection::line_is_set_to_8n1()
{
    QFETCH(qint32, baud);
    const auto device = plug_device();
    PortConnection port(device->port_name(), baud);
    QCOMPARE(device->line_settings(), u"%1 8N1 no flow control"_s.arg(baud));
}

void TestPortConnection::large_write_arrives_whole_and_in_order()
{
    const auto device = plug_device();
    PortConnection port(device->port_name(), 115200);
    QByteArray message(1 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < message.size(); ++i)
        message[i] = char((i * 131 + (i >> 11)) & 0xff);
    port.write(message);
    const QByteArray got = device->read_exactly(message.size());
    QCOMPARE(got.size(), message.size());
    QVERIFY(got == message);
}

void TestPortConnection::opening_fails_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<qint32>("baud");
    QTest::addColumn<Failure::Kind>("kind");
    QTest::addColumn<QString>("says"); // %1 stands for the port's name

#ifdef Q_OS_WIN
    QTest::newRow("no such port") << u"missing"_s << 115200 << Failure::Kind::port
                                  << u"找不到串口 %1：请检查设备是否已连接，或刷新列表后重选。"_s
            + system_text_of(ERROR_FILE_NOT_FOUND);
    QTest::newRow("no name") << u"empty"_s << 115200 << Failure::Kind::port
                             << u"未选择串口：请从列表中选择串口，或填写串口名称，例如 COM3。"_s;
    // Wine takes every baud rate, 0 and negative ones included, so a refused
    // rate cannot be shown there.
#else
    // Qt's own text where it does not pass the system's on.
    const QString qt_refused = u"（Invalid baud rate value）"_s;
    QTest::newRow("missing path") << u"missing"_s << 115200 << Failure::Kind::port
                                  << u"找不到串口 %1：请检查设备是否已连接，或刷新列表后重选。"_s
            + system_text(ENOENT);
    QTest::newRow("not a terminal") << u"file"_s << 115200 << Failure::Kind::port
                                    << u"无法打开串口 %1：请确认它是串口设备并已连接。"_s
            + system_text(ENOTTY);
    QTest::newRow("no name") << u"empty"_s << 115200 << Failure::Kind::port
                             << u"未选择串口：请从列表中选择串口，或填写设备路径，例如 /dev/ttyUSB0。"_s;
    QTest::newRow("baud zero") << u"device"_s << 0 << Failure::Kind::setting
                               << u"串口 %1 不接受波特率 0：请改用设备支持的波特率，例如 115200。"_s
            + qt_refused;
    QTest::newRow("baud negative") << u"device"_s << -1 << Failure::Kind::setting
                                   << u"串口 %1 不接受波特率 -1：请改用设备支持的波特率，例如 115200。"_s
            + qt_refused;
#endif
}

void TestPortConnection::opening_fails()
{
    QFETCH(QString, which);
    QFETCH(qint32, baud);
    QFETCH(Failure::Kind, kind);
    QFETCH(QString, says);

    const auto device = plug_device();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString name;
    if (which == u"missing") {
        name = absent_port(dir);
    } else if (which == u"file") {
        name = dir.filePath(u"plain"_s);
        QFile file(name);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (which == u"device") {
        name = device->port_name();
    }

    const Failure outcome = failure_of([&] { PortConnection port(name, baud); });
    QCOMPARE(outcome.kind, kind);
    QCOMPARE(outcome.description, name.isEmpty() ? says : says.arg(name));
    if (which == u"device") {
        // The refusal must not have left the port locked.
        PortConnection again(name, 9600);
        QVERIFY(again.is_open());
    }
}

void TestPortConnection::names_no_port_can_bear_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");

#ifdef Q_OS_WIN
    const QString base = u"COM1"_s;
#else
    const QString base = u"/dev/ttyUSB7"_s;
#endif
    QTest::newRow("white space only") << u" \u3000 "_s << u"“ \u3000 ”"_s;
#ifndef Q_OS_WIN
    // Windows itself drops white space at the end of a name.
    QTest::newRow("white space after the name") << base + u' ' << u"“"_s + base + u" ”"_s;
#endif
    QTest::newRow("line feed inside")
        << base.left(4) + u'\n' + base.mid(4) << base.left(4) + u"\\n"_s + base.mid(4);
    QTest::newRow("escape and tab") << base + u"\x1b\t"_s << base + u"\\u{1b}\\t"_s;
    QTest::newRow("zero-width space") << base + u"\u200b"_s << base + u"\\u{200b}"_s;
    const QString long_name = base + QString(5000, u'x');
    QTest::newRow("5,000 characters") << long_name << long_name;
}

// A name that could never be a port is not found, whatever the system would
// have said about it, and is shown as it was typed.
void TestPortConnection::names_no_port_can_bear()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    const Failure outcome = failure_of([&] { PortConnection port(name, 115200); });
    QCOMPARE(outcome.kind, Failure::Kind::port);
    const QString prefix = u"找不到串口 %1：请检查设备是否已连接，或刷新列表后重选。"_s.arg(shown);
    QVERIFY2(outcome.description.startsWith(prefix), qPrintable(outcome.description.left(200)));
}

void TestPortConnection::port_names_ignore_case_on_windows_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("listed");
    QTest::newRow("com1") << u"com1"_s << u"COM1"_s;
    // Above COM9 a name opens only through the device namespace (\\.\),
    // which Qt puts only before a name spelt in capitals; the Wine suites map
    // COM10 to the device's line too.
    QTest::newRow("com10") << u"com10"_s << u"COM10"_s;
}

// A port's name typed in lower case, as an operator may, opens the port.
void TestPortConnection::port_names_ignore_case_on_windows()
{
#ifndef Q_OS_WIN
    QSKIP("Windows' port names ignore case; device paths do not");
#else
    QFETCH(QString, typed);
    QFETCH(QString, listed);
    const auto device = plug_device();
    QCOMPARE(device->port_name(), u"COM1"_s);
    QVERIFY2(list_port_names().contains(listed), qPrintable(list_port_names().join(u' ')));
    const Failure outcome = failure_of([&] {
        PortConnection port(typed, 115200);
        port.write("lower\n");
    });
    QVERIFY2(outcome.kind == Failure::Kind::none, qPrintable(outcome.description));
    QCOMPARE(device->read_exactly(6), QByteArray("lower\n"));
#endif
}

void TestPortConnection::port_in_use_is_busy_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("says"); // %1 stands for the port's name
#ifdef Q_OS_WIN
    // Windows gives a serial port to one program at a time and answers any
    // other with ERROR_ACCESS_DENIED. Wine does not keep ports exclusive, so
    // the answer is brought about by the port's permissions instead.
    QTest::newRow("held by another program")
        << u"forbid"_s
        << u"串口 %1 正被其他程序占用：请关闭占用它的程序后再试。"_s + system_text_of(ERROR_ACCESS_DENIED);
#else
    // Qt finds the lock file before the kernel's exclusive hold.
    QTest::newRow("opened here already")
        << u"second opening"_s
        << u"串口 %1 正被其他程序占用：请关闭占用它的程序后再试。（Permission error while locking the device）"_s;
    QTest::newRow("opened exclusively elsewhere")
        << u"exclusive"_s << u"串口 %1 正被其他程序占用：请关闭占用它的程序后再试。"_s + system_text(EBUSY);
    QTest::newRow("no permission") << u"no permission"_s
                                   << u"没有权限打开串口 %1：请把当前用户加入 dialout 组"
                                      u"（sudo usermod -aG dialout $USER），重新登录后再试。"_s
            + system_text(EACCES);
#endif
}

#ifndef Q_OS_WIN
namespace {

// Root ignores both TIOCEXCL and file modes, so the opening is tried in a
// child that has given up root (when it had it) on a pseudo-terminal it made
// itself; the child reports back through a pipe: the port's name, then what
// the opening said.
QStringList open_as_nobody(bool exclusive)
{
    int channel[2];
    if (::pipe(channel) != 0)
        return {};
    const pid_t child = ::fork();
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
            const Failure outcome = failure_of([&] { PortConnection port(device.slave_path(), 115200); });
            const QByteArray report = (device.slave_path() + u'\n' + outcome.description).toUtf8();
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
    for (ssize_t n; child > 0 && (n = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            report.append(buffer, n);
        else if (errno != EINTR)
            break;
    }
    ::close(channel[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    const QString text = QString::fromUtf8(report);
    return {text.section(u'\n', 0, 0), text.section(u'\n', 1)};
}

} // namespace
#endif

void TestPortConnection::port_in_use_is_busy()
{
    QFETCH(QString, how);
    QFETCH(QString, says);
#ifdef Q_OS_WIN
    const auto device = plug_device();
    QVERIFY(device->can(Can::refuse_opening));
    device->refuse_opening();
    const Failure outcome = failure_of([&] { PortConnection port(device->port_name(), 115200); });
    QCOMPARE(outcome.kind, Failure::Kind::port);
    QCOMPARE(outcome.description, says.arg(device->port_name()));
#else
    if (how == u"second opening") {
        const auto device = plug_device();
        PortConnection first(device->port_name(), 115200);
        const Failure outcome = failure_of([&] { PortConnection second(device->port_name(), 115200); });
        QCOMPARE(outcome.kind, Failure::Kind::port);
        QCOMPARE(outcome.description, says.arg(device->port_name()));
        QVERIFY(first.is_open());
        return;
    }
    const QStringList report = open_as_nobody(how == u"exclusive");
    QCOMPARE(report.size(), 2);
    QCOMPARE(report[1], says.arg(report[0]));
#endif
}

void TestPortConnection::one_thread_calls_the_driver_data()
{
    QTest::addColumn<bool>("present");
    QTest::newRow("opens, sends and closes") << true;
    QTest::newRow("no such port") << false;
}

// Every call on the driver for one connection, from its opening to its
// closing, comes from one thread, the link's, and none from the thread that
// asks; a failure reaches that thread as the opening threw it.
void TestPortConnection::one_thread_calls_the_driver()
{
    QFETCH(bool, present);
    const auto device = plug_device();
    QTemporaryDir dir;
    const QString name = present ? device->port_name() : absent_port(dir);
    const QString refusal =
        present ? QString() : failure_of([&] { PortConnection port(name, 115200); }).description;
    DriverCalls calls;
    {
        PortLink link;
        const LinkOutcome opened = answer_of(link, [&] { link.open(name, 115200); });
        if (present) {
            QVERIFY2(opened.done(), qPrintable(opened.description));
            const QByteArray frame = every_byte_value();
            QVERIFY(answer_of(link, [&] { link.send(frame); }).done());
            QCOMPARE(device->read_exactly(frame.size()).toHex(' '), frame.toHex(' '));
            QVERIFY(answer_of(link, [&] { link.close(); }).done());
            QVERIFY(!link.is_open());
        } else {
            QCOMPARE(opened.kind, LinkOutcome::Kind::port_error);
            QCOMPARE(opened.description, refusal);
            QVERIFY(!link.is_open());
        }
    }
    QVERIFY(PortLink::threads_end_within(10s));
    const auto made = calls.take();
    QVERIFY(!made.isEmpty());
    QCOMPARE(made.constFirst().second, "open");
    if (present)
        QCOMPARE(made.constLast().second, "close");
    for (const auto &[thread, call] : made) {
        QVERIFY2(thread == made.constFirst().first, call.constData());
        QVERIFY2(thread != QThread::currentThreadId(), call.constData());
    }
}

// A link given up while the system still holds its opening closes the port
// itself once the system lets go: nothing stays open or locked.
void TestPortConnection::abandoned_opening_closes_what_it_opened()
{
    const auto device = plug_device();
    OpenGate gate;
    {
        PortLink link(PortConnection::default_stall_timeout,
                      [&gate](const QString &name, qint32 baud, std::chrono::milliseconds stall) {
                          gate.pass();
                          return std::make_unique<PortConnection>(name, baud, stall);
                      });
        link.open(device->port_name(), 115200);
        QTRY_COMPARE(gate.arrivals(), 1);
    }
    QCOMPARE(PortLink::threads_running(), 1);
    gate.let_go();
    QVERIFY(PortLink::threads_end_within(10s));
#ifdef Q_OS_WIN
    // Wine does not keep ports for one program, so its handles are counted.
    QVERIFY(device->can(Can::count_holders));
    QTRY_COMPARE(device->holders(), 0);
#else
    // Qt's lock on the port would refuse a second opening here.
    PortConnection again(device->port_name(), 9600);
    QVERIFY(again.is_open());
#endif
}

void TestPortConnection::driver_that_keeps_the_thread_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("取消") << true;
    QTest::newRow("the stall time-out") << false;
}

// A driver that keeps the link's thread in its wait, deaf to everything that
// would end it, keeps only that thread: the send ends, saying the driver
// keeps the port, with the asking thread's event loop turning; so does every
// later request; a reopen says Kelvaro's own send holds the port, never that
// another program has it; once the driver lets go, the port opens again.
void TestPortConnection::driver_that_keeps_the_thread()
{
    QFETCH(bool, cancel);
    const auto device = plug_device();
    const QString name = device->port_name();
    HeldWait held;
    {
        PortLink link(cancel ? PortConnection::default_stall_timeout : 300ms);
        QVERIFY(answer_of(link, [&] { link.open(name, 115200); }).done());
        LoopTicks loop(10ms);
        const LinkOutcome sent = answer_of(link, [&] {
            link.send(line_controls());
            if (cancel) {
                QVERIFY(QTest::qWaitFor([&] { return held.holding(); }));
                link.cancel();
            }
        });
        loop.stop();
        QVERIFY(held.holding());
        QCOMPARE(sent.kind, LinkOutcome::Kind::port_error);
        QCOMPARE(sent.description, says::driver_holds_send(name));
        QVERIFY2(loop.longest_gap() < 200ms, qPrintable(u"%1 ms"_s.arg(loop.longest_gap().count())));
        QCOMPARE(answer_of(link, [&] { link.send("x"); }).description, sent.description);

        PortLink again;
        const LinkOutcome reopened = answer_of(again, [&] { again.open(name, 115200); });
        QCOMPARE(reopened.kind, LinkOutcome::Kind::port_error);
        QCOMPARE(reopened.description, says::held_by_earlier_send(name));
    }
    held.let_go();
    QVERIFY(PortLink::threads_end_within(10s));
    device->read_available();
    PortLink third;
    QVERIFY(answer_of(third, [&] { third.open(name, 115200); }).done());
    QVERIFY(answer_of(third, [&] { third.send(line_controls()); }).done());
    QCOMPARE(device->read_exactly(line_controls().size()).toHex(' '), line_controls().toHex(' '));
    QVERIFY(answer_of(third, [&] { third.close(); }).done());
}

void TestPortConnection::windows_settings_refused_on_open_data()
{
    QTest::addColumn<quint32>("error");
#ifdef Q_OS_WIN
    // A rate the driver does not take; a device in a bad state (CH340 adapters).
    QTest::newRow("ERROR_INVALID_PARAMETER") << quint32(ERROR_INVALID_PARAMETER);
    QTest::newRow("ERROR_GEN_FAILURE") << quint32(ERROR_GEN_FAILURE);
#endif
}

// A driver that refuses the line settings fails the opening as a refused
// setting, with Windows' words for why, and leaves the port closed.
void TestPortConnection::windows_settings_refused_on_open()
{
#ifndef Q_OS_WIN
    QSKIP("models Windows' serial drivers");
#else
    QFETCH(quint32, error);
    const auto device = plug_device();
    QVERIFY(device->can(Can::count_holders));
    {
        OpenModel driver(OpenModel::Open::real, error);
        const Failure outcome = failure_of([&] { PortConnection port(device->port_name(), 9600); });
        QCOMPARE(outcome.kind, Failure::Kind::setting);
        QCOMPARE(
            outcome.description,
            u"串口 %1 不接受波特率 9600：请改用设备支持的波特率，例如 115200。"_s.arg(device->port_name())
                + system_text_of(error));
    }
    QTRY_COMPARE(device->holders(), 0);
    PortConnection again(device->port_name(), 115200);
    again.write(line_controls());
    QCOMPARE(device->read_exactly(line_controls().size()).toHex(' '), line_controls().toHex(' '));
#endif
}

void TestPortConnection::write_returns_once_the_bytes_have_left_data()
{
    QTest::addColumn<int>("pace");       // bytes a second the device takes
    QTest::addColumn<qsizetype>("size"); // longer on the line than the stall time-out
    QTest::addColumn<int>("stall_ms");
    QTest::addColumn<bool>("hook");
    // More than a UART's queue holds, and its queue falls below the mark at
    // which the system says it takes more only after more than a second.
    QTest::newRow("steady reader") << 2400 << qsizetype(6000) << 1000 << false;
    QTest::newRow("steady reader, with progress") << 2400 << qsizetype(6000) << 1000 << true;
    // All of it fits the queue at once: only the queue emptying shows
    // progress. The guest's UART hands its bytes on in bursts (a unix
    // socket's worth, over a second and a half apart at this pace), hence
    // the longer time-out.
    QTest::newRow("a 1200-baud reader") << 120 << qsizetype(600) << 3000 << false;
    QTest::newRow("a 1200-baud reader, with progress") << 120 << qsizetype(600) << 3000 << true;
}

// The write ends when the last byte has left the computer, not when the
// system took it; a line that keeps moving never times out, however long the
// message takes; and progress counts the bytes that have left.
void TestPortConnection::write_returns_once_the_bytes_have_left()
{
    QFETCH(int, pace);
    QFETCH(qsizetype, size);
    QFETCH(int, stall_ms);
    QFETCH(bool, hook);
    const auto device = plug_device();
    PortConnection port(device->port_name(), 9600, std::chrono::milliseconds(stall_ms));
    device->pace(pace);

    // Each report is checked against what the device holds right after it.
    struct LeftCounter : WriteProgress {
        explicit LeftCounter(LineDevice &device) : device(device) {}
        bool proceed(qsizetype done, qsizetype) override
        {
            if (++calls % 10 == 1 && done > device.held())
                ahead = std::max(ahead, done - device.held());
            return true;
        }
        LineDevice &device;
        int calls = 0;
        qint64 ahead = 0;
    } counter(*device);

    const QByteArray message = numbered(size);
    const Failure outcome = failure_of([&] { port.write(message, hook ? &counter : nullptr); });
    QCOMPARE(outcome.kind, Failure::Kind::none);
    // A pseudo-terminal has no queue to wait for: only a driver shows this.
    if (device->real_driver()) {
        QCOMPARE(device->held(), message.size());
        // The system cannot see into the UART's own FIFO (16 bytes on a 16550A).
        QVERIFY2(counter.ahead <= 16, qPrintable(u"reported %1 bytes gone too early"_s.arg(counter.ahead)));
        if (hook)
            QVERIFY(counter.calls > 0);
    }
    device->resume();
    QVERIFY(device->read_exactly(message.size()) == message);
}

// Closing after a send sits in no closing wait: the send has already seen
// every byte out, and nothing is cut off.
void TestPortConnection::close_after_a_send_has_everything_out()
{
    const auto device = plug_device();
    PortConnection port(device->port_name(), 9600);
    device->pace(2400);
    const QByteArray message = numbered(4000);
    port.write(message);
    port.close();
    QVERIFY(!port.is_open());
    if (device->real_driver())
        QCOMPARE(device->held(), message.size());
    device->resume();
    QVERIFY(device->read_exactly(message.size()) == message);
}

void TestPortConnection::close_releases_the_port()
{
    const auto device = plug_device();
    PortConnection port(device->port_name(), 115200);
    const bool counted = device->can(Can::count_holders);
    if (counted)
        QVERIFY(device->holders() > 0);
    port.close();
    QVERIFY(!port.is_open());
    port.close();
    QVERIFY(!port.is_open());
    if (counted)
        QCOMPARE(device->holders(), 0);

    const Failure outcome = failure_of([&] { port.write(line_controls()); });
    QCOMPARE(outcome.kind, Failure::Kind::port);
    QCOMPARE(outcome.description, u"串口 %1 已关闭：请先打开串口再发送。"_s.arg(device->port_name()));
    QVERIFY(device->read_available().isEmpty());

    // Neither the lock nor the exclusive hold may outlive close().
    PortConnection again(device->port_name(), 115200);
    again.write(line_controls());
    QCOMPARE(device->read_exactly(line_controls().size()).toHex(' '), line_controls().toHex(' '));
}

void TestPortConnection::stalled_device_times_out()
{
    const auto device = plug_device();
    PortConnection port(device->port_name(), 115200, 300ms);
    device->stall();
    const Failure outcome = failure_of([&] { port.write(QByteArray(1 << 20, '\x33')); });
    QCOMPARE(outcome.kind, Failure::Kind::timeout);
    QCOMPARE(outcome.description,
             u"发送超时：设备在 0.3 秒内未接收数据，请检查设备是否上电、接线和波特率是否正确，然后重试。"_s);
    QVERIFY(port.is_open());

    // What had left before the stall may still trickle in; the rest of the
    // failed message must not follow the next one.
    device->resume();
    device->read_available();
    const QByteArray frame = every_byte_value();
    port.write(frame);
    QCOMPARE(device->read_exactly(frame.size()).toHex(' '), frame.toHex(' '));
    QVERIFY(device->read_available().isEmpty());
}

// A hook that takes longer than the stall time-out does not make the line
// look stalled: the hook, not the clock, decides here.
void TestPortConnection::progress_hook_time_is_not_the_lines()
{
    const auto device = plug_device();
    PortConnection port(device->port_name(), 115200, 300ms);
    device->stall();
    struct SlowThenStop : WriteProgress {
        bool proceed(qsizetype, qsizetype) override
        {
            if (++calls > 1)
                return false;
            std::this_thread::sleep_for(500ms);
            return true;
        }
        int calls = 0;
    } hook;
    const Failure outcome = failure_of([&] { port.write(QByteArray(1 << 20, '\x33'), &hook); });
    QCOMPARE(outcome.kind, Failure::Kind::cancelled);
    QCOMPARE(hook.calls, 2);
}

// The write still with the system is called off: the device sees a clean
// start of the message, then the next one with nothing stale before it.
void TestPortConnection::cancelled_write_drops_its_rest()
{
    const auto device = plug_device();
    PortConnection port(device->port_name(), 115200);
    device->stall();
    Recorder hook;
    hook.stop_after = 5;
    const QByteArray message = numbered(1 << 20);
    const Failure outcome = failure_of([&] { port.write(message, &hook); });
    QCOMPARE(outcome.kind, Failure::Kind::cancelled);
    QCOMPARE(outcome.description, u"发送已取消：尚未发出的数据已丢弃，设备可能只收到了前面的一部分。"_s);
    QCOMPARE(hook.reports.size(), 6);
    QVERIFY(port.is_open());

    device->resume();
    const QByteArray prefix = device->read_available();
    QVERIFY(message.startsWith(prefix));
    QVERIFY(prefix.size() < message.size());
    const QByteArray frame = every_byte_value();
    port.write(frame);
    QCOMPARE(device->read_exactly(frame.size()).toHex(' '), frame.toHex(' '));
    QVERIFY(device->read_available().isEmpty());
}

// 取消 from the asking thread, as the window's dialog asks, in the middle of
// a message the device takes slowly: the send says it was cancelled (a
// purge in the middle of a write would make it fail otherwise), the device
// has the start of the message and nothing after a gap, and the next frame
// follows with no stale tail.
void TestPortConnection::cancel_from_the_asking_thread_leaves_a_clean_line()
{
    const auto device = plug_device();
#ifdef Q_OS_WIN
    // Wine's purge leaves a write under way alone; Windows' ends it, as this does.
    DriverModel driver(DriverModel::Queue::real, DriverModel::Flush::real);
#endif
    LinkRun asking;
    QVERIFY(asking.open(device->port_name(), 9600).done());
    device->pace(960);
    const QByteArray message = numbered(30'000);
    qsizetype gone = 0;
    QObject::connect(&asking.link, &PortLink::progress, &asking.link,
                     [&](qsizetype done, qsizetype) { gone = done; });
    const LinkOutcome outcome = asking.run([&] {
        asking.link.send(message);
        QVERIFY(QTest::qWaitFor([&] { return gone > 0; }));
        asking.link.cancel();
    });
#ifdef Q_OS_WIN
    QVERIFY(!driver.write_cut_by_purge);
#endif
    QCOMPARE(outcome.kind, LinkOutcome::Kind::write_cancelled);
    QCOMPARE(outcome.description, u"发送已取消：尚未发出的数据已丢弃，设备可能只收到了前面的一部分。"_s);
    device->resume();
    const QByteArray prefix = device->read_available();
    QVERIFY(message.startsWith(prefix));
    QVERIFY(prefix.size() < message.size());
    const QByteArray frame = every_byte_value();
    QVERIFY(asking.send(frame).done());
    QCOMPARE(device->read_exactly(frame.size()).toHex(' '), frame.toHex(' '));
    QVERIFY(device->read_available().isEmpty());
    QVERIFY(asking.close().done());
    QVERIFY2(asking.kept_turning(), asking.gap());
}

enum class LineLoss { between_messages, mid_message, while_draining, descriptor_lost };

void TestPortConnection::unplugged_device_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("loss");

    const std::pair<const char *, Kind> kinds[] = {{"PCI UART", Kind::pci}, {"USB adapter", Kind::usb}};
    for (const auto &[name, kind] : kinds) {
        // Locally and under Wine there is one line, a pseudo-terminal: one set of rows.
        if (!relayed() && kind != Kind::pci)
            continue;
        QTest::addRow("%s, between messages", name) << int(kind) << int(LineLoss::between_messages);
        QTest::addRow("%s, in the middle of a message", name) << int(kind) << int(LineLoss::mid_message);
        // Only a driver's queue holds a message that has been taken whole; a
        // USB adapter's far end is never left unread (see guest_relay), so it cannot be slowed.
        if (kind == Kind::pci && relayed())
            QTest::addRow("%s, while the message drains", name) << int(kind) << int(LineLoss::while_draining);
    }
#ifndef Q_OS_WIN
    QTest::newRow("descriptor lost under the port") << int(Kind::uart) << int(LineLoss::descriptor_lost);
#endif
}

// Exactly one failure with the unplug wording, the line released at once,
// later sends repeating it without touching the line, and a close that
// succeeds at once; all along, the asking thread's event loop turns, as the
// window's does, however long the system takes over the unplug on the link's thread.
void TestPortConnection::unplugged_device()
{
    QFETCH(int, kind);
    QFETCH(int, loss);
    const bool draining = LineLoss(loss) == LineLoss::while_draining;
    const auto device = plug_device(LineLoss(loss) == LineLoss::descriptor_lost ? Kind::uart : Kind(kind));
    if (LineLoss(loss) != LineLoss::descriptor_lost && !device->can(Can::unplug))
        QSKIP("this line cannot be unplugged");
#ifdef Q_OS_WIN
    // Wine's driver hands the pseudo-terminal a message whole and at once: the
    // queue that drains is serial.sys's, modelled over the real line.
    std::optional<DriverModel> model;
    if (draining)
        model.emplace(DriverModel::Queue::exact, DriverModel::Flush::drains);
#else
    if (draining && !device->real_driver())
        QSKIP("only a driver's queue holds a message that has been taken whole");
#endif
        // The handles the tool holds on the line.
#ifndef Q_OS_WIN
    const QList<int> not_the_tools = descriptors_on(device->port_name());
    const auto tools = [&] {
        QList<int> fds = descriptors_on(device->port_name());
        for (const int fd : not_the_tools)
            fds.removeAll(fd);
        return fds;
    };
    const auto held_by_port = [&] { return tools().size(); };
#else
    const auto held_by_port = [&] { return qsizetype(device->holders()); };
#endif
    PortLink link;
    QVERIFY(answer_of(link, [&] { link.open(device->port_name(), 115200); }).done());
    QVERIFY(answer_of(link, [&] { link.send("hello\n"); }).done());
    QCOMPARE(device->read_exactly(6), QByteArray("hello\n"));
    QVERIFY(held_by_port() > 0);

    QString says = gone_wording;
    QStringList systems = unplug_texts(Kind(kind));
    LinkOutcome first;
    switch (LineLoss(loss)) {
    case LineLoss::between_messages:
        device->unplug();
        first = answer_of(link, [&] { link.send("lost\n"); });
        break;
    case LineLoss::mid_message:
    case LineLoss::while_draining: {
        // Draining: the message fits the driver's queue, so all of it has been
        // taken and the write waits for it to go out.
        if (draining)
            device->pace(960);
        // Big enough to outlast an unplug that takes the system seconds.
        const QByteArray message = numbered(draining ? 3000 : 16 << 20);
        // Says what went wrong on its thread, which would otherwise end the suite without a word.
        auto pulled = std::async(std::launch::async, [&]() -> QString {
            try {
                device->read_exactly(draining ? 500 : 64 * 1024);
                device->unplug();
            } catch (const std::exception &e) {
                return QString::fromLocal8Bit(e.what());
            }
            return {};
        });
        LoopTicks loop(10ms);
        first = answer_of(link, [&] { link.send(message); });
        loop.stop();
        qInfo("the longest gap between two turns of the event loop: %lld ms",
              qint64(loop.longest_gap().count()));
        const QString pulling = pulled.get();
        QVERIFY2(pulling.isEmpty(), qPrintable(pulling));
        QVERIFY2(loop.longest_gap() < 200ms, qPrintable(u"%1 ms"_s.arg(loop.longest_gap().count())));
        break;
    }
    case LineLoss::descriptor_lost:
#ifndef Q_OS_WIN
        ::close(tools().constFirst());
        first = answer_of(link, [&] { link.send("lost\n"); });
        // The device is still there: this is not an unplug, and must not be called one.
        says = u"向串口 %1 发送失败：请关闭并重新打开串口后再试。"_s;
        systems = QStringList{system_text(EBADF)};
#endif
        break;
    }
    QCOMPARE(first.kind, LinkOutcome::Kind::port_error);
    QVERIFY2(first.description.startsWith(says.arg(device->port_name()))
                 && systems.contains(first.description.mid(says.arg(device->port_name()).size())),
             qPrintable(first.description));
    QVERIFY(link.is_open());
    // Released at once, so nothing keeps retrying the dead line.
    QCOMPARE(held_by_port(), 0);

    for (int again = 0; again < 3; ++again) {
        const LinkOutcome later = answer_of(link, [&] { link.send("lost\n"); });
        QCOMPARE(later.kind, LinkOutcome::Kind::port_error);
        QCOMPARE(later.description, first.description);
    }
    QVERIFY(link.is_open());
    QVERIFY(answer_of(link, [&] { link.close(); }).done());
    QVERIFY(!link.is_open());
}

#ifndef Q_OS_WIN
namespace {

// Queues `bytes` on the line through a descriptor of its own, as another
// writer would (root passes over the tool's exclusive hold): the tool's own
// sends leave nothing queued when they return.
int queue_elsewhere(const QString &port, const QByteArray &bytes)
{
    const int other =
        ::open(QFile::encodeName(port).constData(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (other >= 0 && ::write(other, bytes.constData(), size_t(bytes.size())) != bytes.size()) {
        ::close(other);
        return -1;
    }
    return other;
}

} // namespace
#endif

// Closing waits for what is still queued as long as the queue keeps
// shrinking, however much longer than the stall time-out that takes.
void TestPortConnection::close_waits_for_what_is_queued()
{
#ifdef Q_OS_WIN
    QSKIP("needs a second writer on the line, which Windows does not allow");
#else
    const auto device = plug_device();
    if (!device->real_driver())
        QSKIP("needs a real driver's queue: scripts/driver-test");
    PortConnection port(device->port_name(), 9600, 1s);
    device->pace(960);
    const QByteArray queued = numbered(3000);
    const int other = queue_elsewhere(device->port_name(), queued);
    QVERIFY(other >= 0);
    port.close();
    QCOMPARE(device->held(), queued.size());
    ::close(other);
    device->resume();
    QVERIFY(device->read_exactly(queued.size()) == queued);
#endif
}

// A device that goes while bytes are still queued at close makes the close
// fail with what was lost, never succeed quietly.
void TestPortConnection::unplug_while_closing_is_a_failure()
{
#ifdef Q_OS_WIN
    QSKIP("needs a second writer on the line, which Windows does not allow");
#else
    const auto device = plug_device(Kind::pci);
    if (!device->can(Can::unplug) || !device->real_driver())
        QSKIP("needs a real driver's queue and an unplug: scripts/driver-test");
    PortConnection port(device->port_name(), 9600);
    device->pace(960);
    const int other = queue_elsewhere(device->port_name(), numbered(3000));
    QVERIFY(other >= 0);
    auto pulled = std::async(std::launch::async, [&] {
        device->read_exactly(500);
        device->unplug();
    });
    const Failure outcome = failure_of([&] { port.close(); });
    pulled.get();
    ::close(other);
    QCOMPARE(outcome.kind, Failure::Kind::port);
    const QString says = u"串口 %1 在关闭前已断开，还有 "_s.arg(device->port_name());
    QVERIFY2(outcome.description.startsWith(says), qPrintable(outcome.description));
    QVERIFY(!port.is_open());
#endif
}

// The list as the window's 刷新列表 gets it, on the guest's real sysfs: every
// device listed, the serial-core ports without a UART behind them left out,
// and an unplugged device gone from it.
void TestPortConnection::port_list_follows_the_devices()
{
#ifdef Q_OS_WIN
    const auto device = plug_device();
    const QStringList names = list_port_names();
    QVERIFY2(names.contains(device->port_name()), qPrintable(names.join(u' ')));
    for (const QString &name : names)
        QVERIFY2(name.startsWith(u"COM"_s), qPrintable(name));
#else
    const auto uart = plug_device(Kind::uart);
    if (!uart->real_driver())
        QSKIP("needs the real serial drivers of scripts/driver-test");
    QStringList lines{uart->port_name(), plug_device(Kind::pci)->port_name()};
    auto usb = plug_device(Kind::usb);
    lines << usb->port_name();
    // Each plug_device() plugs its line in again; the usb one is plugged last.
    const auto unprobed = [] {
        QStringList names;
        for (const QString &tty :
             QDir(u"/sys/class/tty"_s).entryList({u"ttyS*"_s}, QDir::System | QDir::Dirs)) {
            QFile type(u"/sys/class/tty/%1/type"_s.arg(tty));
            if (type.open(QIODevice::ReadOnly) && type.readAll().trimmed() == "0")
                names << u"/dev/"_s + tty;
        }
        return names;
    };
    QStringList listed = list_port_names();
    for (const QString &line : lines)
        QVERIFY2(listed.contains(line), qPrintable(line + u" not in "_s + listed.join(u' ')));
    QVERIFY(!unprobed().isEmpty());
    for (const QString &empty : unprobed())
        QVERIFY2(!listed.contains(empty), qPrintable(empty));

    usb->unplug();
    auto pci = plug_device(Kind::pci);
    pci->unplug();
    QTRY_VERIFY(!QFile::exists(lines[2]));
    listed = list_port_names();
    QVERIFY2(!listed.contains(lines[2]), qPrintable(listed.join(u' ')));
    QVERIFY2(!listed.contains(lines[1]), qPrintable(listed.join(u' ')));
    QVERIFY(unprobed().contains(lines[1]));
    QVERIFY(listed.contains(lines[0]));
#endif
}

// What the device says stays with the system: the port is never read. The
// device talks until the line takes no more; after the tool's event loop has
// run, the port's input queue holds exactly what it held before, every byte
// the device sent that the system queued for the tool.
void TestPortConnection::chatty_device_is_not_read()
{
    const auto device = plug_device();
    PortConnection port(device->port_name(), 115200);
    QCOMPARE(unread_input(device->port_name()), 0);
    device->talk();
    const qint64 queued = settled_unread_input(device->port_name());
    QVERIFY2(queued > 0, qPrintable(u"%1 bytes queued"_s.arg(queued)));
    // The tool's turns: a tool that read would empty the queue now.
    QTest::qWait(500);
    QCOMPARE(settled_unread_input(device->port_name()), queued);

    const QByteArray frame = every_byte_value();
    port.write(frame);
    QCOMPARE(device->read_exactly(frame.size()).toHex(' '), frame.toHex(' '));
    QVERIFY(device->read_available().isEmpty());
}

enum class QtsWay { completed, cancelled, failed };

void TestPortConnection::windows_writes_stay_out_of_qts_way_data()
{
    QTest::addColumn<QtsWay>("write");
    QTest::newRow("completed") << QtsWay::completed;
    QTest::newRow("cancelled") << QtsWay::cancelled;
    QTest::newRow("failed: the device pulled out") << QtsWay::failed;
}

// Qt ties the port's handle to its own completion port: the line's own
// writes, completed, cancelled or failed, must never reach it, where they
// would be taken for Qt's and recorded as port errors.
void TestPortConnection::windows_writes_stay_out_of_qts_way()
{
#ifndef Q_OS_WIN
    QSKIP("Windows' completion ports only");
#else
    QFETCH(QtsWay, write);
    const auto device = plug_device(write == QtsWay::failed ? Kind::pci : Kind::uart);
    QVERIFY(write != QtsWay::failed || device->can(Can::unplug));
    QSerialPort port;
    port.setPortName(device->port_name());
    QVERIFY(!platform::open_for_writing(port));
    QSignalSpy errors(&port, &QSerialPort::errorOccurred);
    {
        platform::SerialLine line(port);
        const QByteArray frame = every_byte_value();
        if (write == QtsWay::completed) {
            for (qsizetype taken = 0; taken < frame.size();)
                taken += line.push(QByteArrayView(frame).sliced(taken), 1s).taken;
        } else {
            // Left pending with the driver, behind a device that takes nothing.
            device->stall();
            const QByteArray big = numbered(4 << 20);
            qsizetype taken = 0;
            for (int round = 0; round < 200; ++round) {
                const auto pushed = line.push(QByteArrayView(big).sliced(taken), 50ms);
                QVERIFY(!pushed.fault);
                taken += pushed.taken;
                if (pushed.taken == 0)
                    break;
            }
            QVERIFY(taken < big.size());
            if (write == QtsWay::cancelled) {
                line.discard_output();
            } else {
                device->unplug();
                std::optional<platform::LineFault> fault;
                for (int round = 0; round < 200 && !fault; ++round)
                    fault = line.push(QByteArrayView(big).sliced(taken), 50ms).fault;
                QVERIFY(fault);
            }
        }
    }
    // Completion packets arrive through Qt's event loop.
    QTest::qWait(500);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(port.error(), QSerialPort::NoError);
#endif
}

void TestPortConnection::windows_driver_answers_data()
{
#ifdef Q_OS_WIN
    using Queue = DriverModel::Queue;
    using Flush = DriverModel::Flush;
    QTest::addColumn<Queue>("queue");
    QTest::addColumn<Flush>("flush");
    QTest::addColumn<int>("stall_ms");
    // The exact queue takes three times its stall time-out to go out, so
    // only its falling figure keeps the send alive; a slow flush, in which
    // the line's thread hears nothing, has the time-out to itself.
    QTest::newRow("serial.sys: an exact queue, a flush that waits for it")
        << Queue::exact << Flush::drains << 1000;
    QTest::newRow("a queue that always reads 0") << Queue::zero << Flush::real << 1000;
    QTest::newRow("a queue that stops above 0") << Queue::stuck << Flush::real << 1000;
    QTest::newRow("a queue query refused") << Queue::refused << Flush::real << 1000;
    // Only a query that has answered before means an unplug when it fails so.
    QTest::newRow("a queue query failing with an unplug's code from the first")
        << Queue::gone << Flush::real << 1000;
    QTest::newRow("a flush that takes seconds") << Queue::zero << Flush::slow << 6000;
    QTest::newRow("a flush refused") << Queue::real << Flush::refused << 1000;
#endif
}

// Whatever a healthy driver answers, a message it has taken whole is sent,
// with no time-out and no failure, and the window keeps answering while the
// driver flushes.
void TestPortConnection::windows_driver_answers()
{
#ifndef Q_OS_WIN
    QSKIP("models Windows' serial drivers");
#else
    QFETCH(DriverModel::Queue, queue);
    QFETCH(DriverModel::Flush, flush);
    QFETCH(int, stall_ms);
    const auto device = plug_device();
    DriverModel driver(queue, flush);
    LinkRun asking(std::chrono::milliseconds{stall_ms});
    QVERIFY(asking.open(device->port_name()).done());
    const QByteArray message = numbered(6000);
    const LinkOutcome sent = asking.send(message);
    QVERIFY2(sent.done(), qPrintable(sent.description));
    QVERIFY(device->read_exactly(message.size()) == message);
    QVERIFY(!asking.done_ever_above_total);
    // The next message goes out as well.
    QVERIFY(asking.send(line_controls()).done());
    QCOMPARE(device->read_exactly(line_controls().size()).toHex(' '), line_controls().toHex(' '));
    QVERIFY(asking.close().done());
    QVERIFY2(asking.kept_turning(), asking.gap());
#endif
}

void TestPortConnection::windows_flush_answers_data()
{
#ifdef Q_OS_WIN
    QTest::addColumn<quint32>("code");
    QTest::addColumn<LinkOutcome::Kind>("kind");
    QTest::addColumn<QString>("says"); // %1 stands for the port's name; empty for a message sent

    const QString failed = u"向串口 %1 发送失败：请关闭并重新打开串口后再试。"_s;
    // Error 121, which Windows 10's serial drivers answer for a transfer that did not complete.
    QTest::newRow("ERROR_SEM_TIMEOUT") << quint32(ERROR_SEM_TIMEOUT) << LinkOutcome::Kind::port_error
                                       << failed + system_text_of(ERROR_SEM_TIMEOUT);
    QTest::newRow("ERROR_IO_DEVICE") << quint32(ERROR_IO_DEVICE) << LinkOutcome::Kind::port_error
                                     << failed + system_text_of(ERROR_IO_DEVICE);
    // A failure of the tool, never an unplug and never sent.
    QTest::newRow("ERROR_INVALID_HANDLE") << quint32(ERROR_INVALID_HANDLE) << LinkOutcome::Kind::port_error
                                          << failed + system_text_of(ERROR_INVALID_HANDLE);
    // A driver without a flush has taken every byte all the same.
    QTest::newRow("ERROR_NOT_SUPPORTED")
        << quint32(ERROR_NOT_SUPPORTED) << LinkOutcome::Kind::done << QString();
    const std::pair<const char *, DWORD> unplugs[] = {
        {"ERROR_NOT_READY", ERROR_NOT_READY},
        {"ERROR_GEN_FAILURE", ERROR_GEN_FAILURE},
        {"ERROR_DEVICE_NOT_CONNECTED", ERROR_DEVICE_NOT_CONNECTED},
        {"ERROR_DEVICE_REMOVED", ERROR_DEVICE_REMOVED},
        {"ERROR_DEV_NOT_EXIST", ERROR_DEV_NOT_EXIST},
        {"ERROR_BAD_COMMAND", ERROR_BAD_COMMAND},
        {"ERROR_OPERATION_ABORTED", ERROR_OPERATION_ABORTED},
        {"ERROR_FILE_NOT_FOUND", ERROR_FILE_NOT_FOUND},
        {"ERROR_ACCESS_DENIED", ERROR_ACCESS_DENIED},
    };
    for (const auto &[name, code] : unplugs)
        QTest::addRow("%s: unplugged", name)
            << quint32(code) << LinkOutcome::Kind::port_error << gone_wording + system_text_of(code);
#endif
}

// A flush's answer counts as sent only where it means that; every other
// answer fails the send with Windows' own words, and later sends repeat it.
void TestPortConnection::windows_flush_answers()
{
#ifndef Q_OS_WIN
    QSKIP("models Windows' serial drivers");
#else
    QFETCH(quint32, code);
    QFETCH(LinkOutcome::Kind, kind);
    QFETCH(QString, says);
    const auto device = plug_device();
    DriverModel driver(DriverModel::Queue::zero, DriverModel::Flush::fails);
    driver.flush_error = code;
    LinkRun asking;
    QVERIFY(asking.open(device->port_name()).done());
    const QByteArray message = numbered(2000);
    const LinkOutcome outcome = asking.send(message);
    QCOMPARE(outcome.kind, kind);
    QCOMPARE(outcome.description, named(says, device->port_name()));
    // A failed line is purged: of what the driver still held, some may be lost.
    if (kind == LinkOutcome::Kind::done)
        QVERIFY(device->read_exactly(message.size()) == message);
    else
        QVERIFY(message.startsWith(device->read_available()));
    driver.flush_answer = DriverModel::Flush::real;
    const LinkOutcome next = asking.send(line_controls());
    QCOMPARE(next.kind, kind);
    QCOMPARE(next.description, named(says, device->port_name()));
    QVERIFY(asking.link.is_open());
    QVERIFY2(asking.kept_turning(), asking.gap());
#endif
}

void TestPortConnection::windows_write_answers_data()
{
#ifdef Q_OS_WIN
    QTest::addColumn<DriverModel::Write>("write");
    QTest::addColumn<LinkOutcome::Kind>("kind");
    QTest::addColumn<QString>("says"); // %1 stands for the port's name; empty for a message sent
    QTest::newRow("a write completes partially")
        << DriverModel::Write::partial << LinkOutcome::Kind::done << QString();
    QTest::newRow("a write fails with ERROR_SEM_TIMEOUT")
        << DriverModel::Write::fails << LinkOutcome::Kind::port_error
        << u"向串口 %1 发送失败：请关闭并重新打开串口后再试。"_s + system_text_of(ERROR_SEM_TIMEOUT);
    QTest::newRow("a write whose cancel never completes")
        << DriverModel::Write::held << LinkOutcome::Kind::write_timeout
        << u"发送超时：设备在 0.5 秒内未接收数据，请检查设备是否上电、接线和波特率是否正确，然后重试。"_s;
#endif
}

// What a write's completion says is taken as it is: a part written is the
// rest still to write, a failure fails the send, and a write the driver will
// not give back is left to it while the window goes on, and the next send
// starts clean.
void TestPortConnection::windows_write_answers()
{
#ifndef Q_OS_WIN
    QSKIP("models Windows' serial drivers");
#else
    QFETCH(DriverModel::Write, write);
    QFETCH(LinkOutcome::Kind, kind);
    QFETCH(QString, says);
    const auto device = plug_device();
    DriverModel driver(DriverModel::Queue::zero, DriverModel::Flush::real, write);
    driver.write_error = ERROR_SEM_TIMEOUT;
    LinkRun asking(500ms);
    QVERIFY(asking.open(device->port_name()).done());
    const QByteArray message = numbered(20000);
    const LinkOutcome outcome = asking.send(message);
    QCOMPARE(outcome.kind, kind);
    QCOMPARE(outcome.description, named(says, device->port_name()));
    if (write == DriverModel::Write::partial) {
        QVERIFY(device->read_exactly(message.size()) == message);
        QVERIFY(device->read_available().isEmpty());
    } else {
        device->read_available();
    }
    if (write == DriverModel::Write::held) {
        QCOMPARE(driver.writes_held.load(), 1);
        driver.write_answer = DriverModel::Write::real;
        QVERIFY(asking.send(line_controls()).done());
        QCOMPARE(device->read_exactly(line_controls().size()).toHex(' '), line_controls().toHex(' '));
        QVERIFY(device->read_available().isEmpty());
        QVERIFY(!driver.held_write_reused);
    }
    QVERIFY(asking.close().done());
    QVERIFY2(asking.kept_turning(), asking.gap());
#endif
}

void TestPortConnection::windows_flush_ends_on_cancel_or_stall_data()
{
#ifdef Q_OS_WIN
    QTest::addColumn<DriverModel::Flush>("flush");
    QTest::addColumn<bool>("cancel");
    // Late: the flush reaches the driver only after the first purge, as a
    // line's thread on its way into it would; the purge is repeated until
    // the flush has returned.
    // Cancellable: deaf to purges, it returns once the line's thread's
    // synchronous I/O is cancelled.
    const std::pair<const char *, DriverModel::Flush> flushes[] = {
        {"endless", DriverModel::Flush::endless},
        {"late", DriverModel::Flush::late},
        {"cancellable", DriverModel::Flush::cancellable},
    };
    for (const auto &[name, flush] : flushes) {
        QTest::addRow("%s, 取消", name) << flush << true;
        QTest::addRow("%s, the stall time-out", name) << flush << false;
    }
#endif
}

// A flush that does not end is ended by 取消 or by the stall time-out, from
// the asking thread, which purges the driver's output while the line's
// thread is in the flush; the send says which ended it, and the next message
// goes out.
void TestPortConnection::windows_flush_ends_on_cancel_or_stall()
{
#ifndef Q_OS_WIN
    QSKIP("models Windows' serial drivers");
#else
    QFETCH(DriverModel::Flush, flush);
    QFETCH(bool, cancel);
    const auto device = plug_device();
    DriverModel driver(DriverModel::Queue::zero, flush);
    LinkRun asking(500ms);
    QVERIFY(asking.open(device->port_name()).done());
    QElapsedTimer asked;
    const LinkOutcome outcome = asking.run([&] {
        asking.link.send(numbered(2000));
        if (cancel) {
            QVERIFY(QTest::qWaitFor([&] { return driver.flushes_started > 0; }));
            asked.start();
            asking.link.cancel();
        }
    });
    if (cancel)
        qInfo("the send ended %lld ms after the cancel", asked.elapsed());
    QCOMPARE(outcome.kind, cancel ? LinkOutcome::Kind::write_cancelled : LinkOutcome::Kind::write_timeout);
    QVERIFY(flush == DriverModel::Flush::cancellable ? driver.flush_cancelled : driver.purged_while_flushing);
    QVERIFY(!driver.flushing);
    QCOMPARE(driver.flushes_ended.load(), 1);
    device->read_available();

    driver.flush_answer = DriverModel::Flush::real;
    QVERIFY(asking.send(line_controls()).done());
    QCOMPARE(device->read_exactly(line_controls().size()).toHex(' '), line_controls().toHex(' '));
    QVERIFY2(asking.kept_turning(), asking.gap());
#endif
}

void TestPortConnection::windows_flush_deaf_to_purge_and_cancel_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("取消") << true;
    QTest::newRow("the stall time-out") << false;
}

// A flush that ignores both the purge and the cancel keeps only the line's
// thread: the send ends, saying the driver keeps the port, with the asking
// thread turning; a reopen says Kelvaro's own send holds the port; once the
// driver lets go, the thread closes the port, leaving no handle on it, and
// a new connection's message arrives whole.
void TestPortConnection::windows_flush_deaf_to_purge_and_cancel()
{
#ifndef Q_OS_WIN
    QSKIP("models Windows' serial drivers");
#else
    QFETCH(bool, cancel);
    const auto device = plug_device();
    const QString name = device->port_name();
    DriverModel driver(DriverModel::Queue::zero, DriverModel::Flush::deaf);
    {
        LinkRun asking(cancel ? PortConnection::default_stall_timeout : 500ms);
        QVERIFY(asking.open(name).done());
        const LinkOutcome sent = asking.run([&] {
            asking.link.send(numbered(2000));
            if (cancel) {
                QVERIFY(QTest::qWaitFor([&] { return driver.flushing.load(); }));
                asking.link.cancel();
            }
        });
        QCOMPARE(sent.kind, LinkOutcome::Kind::port_error);
        QCOMPARE(sent.description, says::driver_holds_send(name));
        QVERIFY(driver.flushing);
        QCOMPARE(driver.flushes_ended.load(), 0);
        PortLink again;
        const LinkOutcome reopened = answer_of(again, [&] { again.open(name, 115200); });
        QCOMPARE(reopened.kind, LinkOutcome::Kind::port_error);
        QCOMPARE(reopened.description, says::held_by_earlier_send(name));
        QVERIFY2(asking.kept_turning(), asking.gap());
        driver.release();
    }
    device->read_available();
    QCOMPARE(driver.flushes_ended.load(), 1);
    QTRY_COMPARE(device->holders(), 0);

    driver.flush_answer = DriverModel::Flush::real;
    LinkRun next;
    QVERIFY(next.open(name).done());
    const QByteArray message = numbered(20000);
    QVERIFY(next.send(message).done());
    QVERIFY(device->read_exactly(message.size()) == message);
    QVERIFY(next.close().done());
#endif
}

QTEST_GUILESS_MAIN(TestPortConnection)
#include "test_port_connection.moc"
