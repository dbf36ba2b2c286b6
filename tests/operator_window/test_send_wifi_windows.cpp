// A WiFi frame sent through the shown window on Windows, run under Wine: the
// port list is Windows' own, COM1 is a pseudo-terminal owned by
// tests/wine/pty_relay, and the bytes are checked where the device gets them;
// the cursor is the system's busy one while the port opens; and a driver
// that takes its time over the flush leaves the window answering.
#include "line_device.h"
#include "window_harness.h"
#include "windows_driver_model.h"

#include <QApplication>
#include <QComboBox>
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
    const auto device = plug_device();
    WindowHarness w(device_link::list_port_names());
    w.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    QCOMPARE(QGuiApplication::platformName(), u"windows"_s);

    auto *ports = w.find<QComboBox>("port_combo");
    const int com1 = ports->findText(device->port_name());
    QVERIFY2(com1 >= 0, qPrintable(ports->currentText()));
    ports->setCurrentIndex(com1);
    w.find<QComboBox>("baud_combo")->setCurrentText(u"115200"_s);
    // The system's busy cursor while the port opens, the one it had before at the box.
    const HCURSOR before = GetCursor();
    HCURSOR while_opening = nullptr;
    HCURSOR at_box = nullptr;
    w.on_open = [&] { while_opening = GetCursor(); };
    w.on_box = [&](const ShownBox &) { at_box = GetCursor(); };
    press(w.find<QPushButton>("open_button"), Press::mouse);
    QCOMPARE(w.take_box().title, u"成功"_s);
    QCOMPARE(while_opening, LoadCursorW(nullptr, IDC_WAIT));
    QCOMPARE(at_box, before);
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
    press(w.find<QPushButton>("wifi_send_button"), how);

    // The accessibility action clicks a moment later.
    QTRY_VERIFY_WITH_TIMEOUT(!w.boxes.isEmpty(), 20000);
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
    ConnectedWindow c(ConnectedWindow::Setting{.shown = true});
    c.w.set_text("wifi_ssid_entry", u"lab"_s);
    QString title;
    LoopTicks watch;
    watch.on_tick = [&] {
        if (!c.dialog_up())
            return;
        title = c.dialog()->windowTitle();
        if (cancel)
            c.cancel_button()->click();
    };
    c.w.click("wifi_send_button");
    watch.stop();

    QCOMPARE(title, u"正在发送"_s);
    const ShownBox box = c.w.take_box();
    if (cancel) {
        QCOMPARE(box.title, u"发送失败"_s);
        QCOMPARE(box.text, u"发送已取消：尚未发出的数据已丢弃，设备可能只收到了前面的一部分。"_s);
        QVERIFY(driver.purged_while_flushing);
    } else {
        QCOMPARE(box.title, u"发送成功"_s);
    }
    QCOMPARE(c.device->read_available(), QByteArray("~~@@ssid:lab;pwd:;@@~~\n"));
}

QTEST_MAIN(TestSendWifiWindows)
#include "test_send_wifi_windows.moc"
