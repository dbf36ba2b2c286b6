// The window's three sends end to end on whichever line stands behind the
// device (see line_device.h): a pseudo-terminal here, the real 16550 UART of a
// QEMU guest under scripts/driver-test, where "sent" can be checked against
// what has really left the computer.
#include "device_messages.h"
#include "line_device.h"
#include "numbered.h"
#include "window_fixture.h"

#include <QProgressDialog>
#include <QPushButton>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// A shown window connected to the device at 9600 baud.
const WindowFixture::Setting at_9600{.baud = u"9600"_s, .shown = true};

} // namespace

class TestSendsOnALine : public QObject {
    Q_OBJECT

private slots:
    void sent_means_the_device_has_it_all_data();
    void sent_means_the_device_has_it_all();
    void cancel_leaves_a_clean_line();
};

void TestSendsOnALine::sent_means_the_device_has_it_all_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QByteArray>("frame");
    // Seconds each at the device's pace, so that the progress dialog shows.
    const QString value = QString::fromLatin1(numbered(1000));
    QTest::newRow("WIFI") << u"wifi_send_button"_s << u"wifi_ssid_entry"_s
                          << device_link::build_wifi_message(value, {});
    QTest::newRow("deploy") << u"deploy_send_button"_s << u"llm_model_entry"_s
                            << *device_link::build_config_message({}, {}, {}, value, {});
    QTest::newRow("data") << u"send_button"_s << u"text_to_send"_s << value.toLatin1();
}

// 发送成功 comes once the last byte has left the computer, the progress
// dialog counting bytes meanwhile; closing afterwards finds nothing queued.
void TestSendsOnALine::sent_means_the_device_has_it_all()
{
    QFETCH(QString, button);
    QFETCH(QString, entry);
    QFETCH(QByteArray, frame);
    WindowFixture w(at_9600);
    w.device->pace(300);
    w.set_text(entry.toLatin1().constData(), QString::fromLatin1(numbered(1000)));
    QString title;
    LoopTicks watch;
    watch.on_tick = [&] {
        if (w.dialog_up())
            title = w.dialog()->windowTitle();
    };
    qint64 held_at_box = -1;
    w.on_box = [&](const ShownBox &) { held_at_box = w.device->held(); };
    w.click(button.toLatin1().constData());

    QCOMPARE(w.take_box().title, u"发送成功"_s);
    // A pseudo-terminal takes the whole frame at once and has no queue to wait for.
    if (w.device->real_driver()) {
        QCOMPARE(title, u"正在发送"_s);
        QCOMPARE(held_at_box, frame.size());
    }
    w.device->resume();
    QVERIFY(w.device->read_exactly(frame.size()) == frame);

    w.click("close_button");
    QCOMPARE(w.take_box().text, u"串口已关闭。"_s);
    QVERIFY(w.device->read_available().isEmpty());
}

// 取消 in the progress dialog stops the send: the device has the start of the
// text and nothing after it, and the next frame follows with no stale tail.
void TestSendsOnALine::cancel_leaves_a_clean_line()
{
    WindowFixture w(at_9600);
    w.device->pace(960);
    // More than a pseudo-terminal or a UART's queue takes at once.
    const QString text = QString::fromLatin1(numbered(30'000));
    w.set_text("text_to_send", text);
    LoopTicks watch;
    watch.on_tick = [&] {
        if (w.dialog_up())
            w.cancel_button()->click();
    };
    w.click("send_button");
    watch.stop();

    const ShownBox box = w.take_box();
    QCOMPARE(box.title, u"发送失败"_s);
    QCOMPARE(box.text, u"错误: 发送已取消：尚未发出的数据已丢弃，设备可能只收到了前面的一部分。"_s);
    w.device->resume();
    const QByteArray prefix = w.device->read_available();
    QVERIFY(text.toLatin1().startsWith(prefix));
    QVERIFY(prefix.size() < text.size());

    w.set_text("wifi_ssid_entry", u"lab"_s);
    w.click("wifi_send_button");
    QCOMPARE(w.take_box().title, u"发送成功"_s);
    QCOMPARE(w.device->read_available(), QByteArray("~~@@ssid:lab;pwd:;@@~~\n"));
}

QTEST_MAIN(TestSendsOnALine)
#include "test_sends_on_a_line.moc"
