// A WiFi frame sent through the shown window on Windows, run under Wine: the
// port list is Windows' own, COM1 is a pseudo-terminal owned by
// tests/wine/pty_relay, and the bytes are checked where the device gets them;
// a driver that takes its time over the opening or the flush leaves the
// window answering, with the system's busy cursor while the port opens.
#include "line_device.h"
#include "port_link.h"
#include "window_fixture.h"
#include "windows_driver_model.h"
#include "windows_open_model.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>

#include <windows.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

class TestSendWifiWindows : public QObject {
    Q_OBJECT

private slots:
    void typed_wifi_frame_arrives_byte_exact_data();
    void typed_wifi_frame_arrives_byte_exact();
    void slow_flush_keeps_the_window_answering_data();
    void slow_flush_keeps_the_window_answering();
    void open_that_blocks_keeps_the_window_answering();
    void settings_refused_on_open_data();
    void settings_refused_on_open();
    void close_request_during_an_opening_that_does_not_end();
};

void TestSendWifiWindows::typed_wifi_frame_arrives_byte_exact_data()
{
    QTest::addColumn<Press>("how");
    QTest::newRow("mouse") << Press::mouse;
    QTest::newRow("space on the focused button") << Press::key;
    QTest::newRow("accessibility action") << Press::accessibility;
}

void TestSendWifiWindows::typed_wifi_frame_arrives_byte_exact()
{
    QFETCH(Press, how);
    WindowFixture w(
        {.arrangement = WindowFixture::Arrangement::plugged_in, .shown = true, .system_ports = true});
    const auto &device = w.device;
    QCOMPARE(QGuiApplication::platformName(), u"windows"_s);
    // The busy cursor is gone by the time the box shows.
    HCURSOR at_box = nullptr;
    w.on_box = [&](const ShownBox &) { at_box = GetCursor(); };
    w.click("open_button", Press::mouse);
    QCOMPARE(w.take_box().title, u"成功"_s);
    QVERIFY(at_box && at_box != LoadCursorW(nullptr, IDC_WAIT));
    w.on_box = nullptr;

    auto *ssid = w.find<QLineEdit>("wifi_ssid_entry");
    auto *password = w.find<QLineEdit>("wifi_pwd_entry");
    // Chinese comes from an input method, which hands over whole words.
    QTest::keyClick(ssid, Qt::Key_Space);
    QInputMethodEvent word;
    word.setCommitString(u"实验室"_s);
    QCoreApplication::sendEvent(ssid, &word);
    QTest::keyClick(ssid, Qt::Key_Space);
    QCOMPARE(ssid->text(), u" 实验室 "_s);
    QTest::keyClicks(password, u"p;@w"_s);
    w.click("wifi_send_button", how);
    const QByteArray frame =
        QByteArray::fromHex("7e7e4040737369643a cab5d1e9cad2 3b7077643a 703b4077 3b40407e7e0a");
    QCOMPARE(device->read_available().toHex(' '), frame.toHex(' '));
    const ShownBox box = w.take_box();
    QCOMPARE(box.title, u"发送成功"_s);
    QCOMPARE(box.text, u"WIFI配置已发送\nSSID:实验室"_s);
}

void TestSendWifiWindows::slow_flush_keeps_the_window_answering_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("a flush that takes seconds") << false;
    QTest::newRow("取消 during a flush that does not end") << true;
}

// While the driver flushes, the window shows the progress dialog, and 取消
// in it ends the wait.
void TestSendWifiWindows::slow_flush_keeps_the_window_answering()
{
    QFETCH(bool, cancel);
    DriverModel driver(DriverModel::Queue::zero,
                       cancel ? DriverModel::Flush::endless : DriverModel::Flush::slow);
    WindowFixture w(WindowFixture::Setting{.shown = true});
    w.set_text("wifi_ssid_entry", u"lab"_s);
    QString title;
    LoopTicks watch;
    watch.on_tick = [&] {
        if (!w.dialog_up())
            return;
        title = w.dialog()->windowTitle();
        if (cancel)
            w.cancel_button()->click();
    };
    w.click("wifi_send_button");
    watch.stop();

    QCOMPARE(title, u"正在发送"_s);
    const ShownBox box = w.take_box();
    if (cancel) {
        QCOMPARE(box.title, u"发送失败"_s);
        QCOMPARE(box.text, u"发送已取消：尚未发出的数据已丢弃，设备可能只收到了前面的一部分。"_s);
        QVERIFY(driver.purged_while_flushing);
    } else {
        QCOMPARE(box.title, u"发送成功"_s);
    }
    QCOMPARE(w.device->read_available(), QByteArray("~~@@ssid:lab;pwd:;@@~~\n"));
}

// A Bluetooth port connecting, or a sleeping USB device waking, keeps
// CreateFileW for seconds: the window answers all along, with the system's
// busy cursor, and a second press of 打开串口 opens nothing more.
void TestSendWifiWindows::open_that_blocks_keeps_the_window_answering()
{
    OpenModel driver(OpenModel::Open::slow);
    WindowFixture w(
        {.arrangement = WindowFixture::Arrangement::plugged_in, .baud = u"9600"_s, .shown = true});
    const auto &device = w.device;
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    const HCURSOR busy = LoadCursorW(nullptr, IDC_WAIT);
    int busy_ticks = 0;
    int other_ticks = 0;
    bool pressed_again = false;
    LoopTicks loop(std::chrono::milliseconds(10));
    loop.on_tick = [&] {
        if (driver.openings == 0 || !w.boxes.isEmpty())
            return;
        ++(GetCursor() == busy ? busy_ticks : other_ticks);
        if (!pressed_again) {
            pressed_again = true;
            press(w.find<QPushButton>("open_button"), Press::mouse);
        }
    };
    QElapsedTimer took;
    took.start();
    w.click("open_button", Press::mouse);
    loop.stop();
    qInfo("opening took %lld ms; the longest gap between turns of the event loop: %lld ms", took.elapsed(),
          qint64(loop.longest_gap().count()));

    QCOMPARE(w.take_box().title, u"成功"_s);
    QVERIFY(took.elapsed() >= std::chrono::milliseconds(OpenModel::slow_open).count() - 100);
    QCOMPARE(driver.openings.load(), 1);
    QVERIFY2(busy_ticks > 100 && other_ticks == 0,
             qPrintable(u"%1 busy, %2 not"_s.arg(busy_ticks).arg(other_ticks)));
    QVERIFY2(loop.longest_gap() < 200ms, qPrintable(u"%1 ms"_s.arg(loop.longest_gap().count())));
    QVERIFY(GetCursor() != busy);
    QCOMPARE(w.status(), u"状态: 已连接到 %1 @ 9600 bps"_s.arg(device->port_name()));
}

void TestSendWifiWindows::settings_refused_on_open_data()
{
    QTest::addColumn<quint32>("error");
    QTest::newRow("ERROR_INVALID_PARAMETER") << quint32(ERROR_INVALID_PARAMETER);
    QTest::newRow("ERROR_GEN_FAILURE") << quint32(ERROR_GEN_FAILURE);
}

// A driver that refuses SetCommState as the port opens: the operator is
// told the setting was refused, and the window stays as it was.
void TestSendWifiWindows::settings_refused_on_open()
{
    QFETCH(quint32, error);
    WindowFixture w(
        {.arrangement = WindowFixture::Arrangement::plugged_in, .baud = u"9600"_s, .shown = true});
    const auto &device = w.device;
    {
        OpenModel driver(OpenModel::Open::real, error);
        w.click("open_button");
        const ShownBox box = w.take_box();
        QCOMPARE(box.kind, MessageKind::error);
        QCOMPARE(box.title, u"错误"_s);
        QCOMPARE(box.text, u"无效的波特率格式！"_s);
        QCOMPARE(w.status(), u"状态: 未连接"_s);
        QVERIFY(w.find<QPushButton>("open_button")->isEnabled());
    }
    w.click("open_button");
    QCOMPARE(w.take_box().title, u"成功"_s);
}

// A close request while CreateFileW has not returned, and never does: the
// window goes at once, and the link it left closes the port once the
// system lets go.
void TestSendWifiWindows::close_request_during_an_opening_that_does_not_end()
{
    OpenModel driver(OpenModel::Open::held);
    const auto device = plug_device();
    {
        WindowFixture w({.arrangement = WindowFixture::Arrangement::at_start,
                         .ports = {device->port_name()},
                         .shown = true});
        press(w.find<QPushButton>("open_button"), Press::mouse);
        QTRY_COMPARE(driver.openings.load(), 1);
        QVERIFY(w.root.close());
        QVERIFY(!w.root.isVisible());
        QVERIFY(!w.busy());
        QVERIFY(w.boxes.isEmpty());
        QCOMPARE(device_link::PortLink::threads_running(), 1);
        driver.let_go();
        QVERIFY(device_link::PortLink::threads_end_within(std::chrono::seconds(10)));
    }
    QVERIFY(device->can(LineDevice::Can::count_holders));
    QTRY_COMPARE(device->holders(), 0);
}

QTEST_MAIN(TestSendWifiWindows)
#include "test_send_wifi_windows.moc"
