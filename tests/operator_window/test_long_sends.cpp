#include "device_messages.h"
#include "numbered.h"
#include "window_fixture.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTimer>

#include <functional>
#include <future>

#ifdef Q_OS_WIN
#include "windows_driver_model.h"

#include <windows.h>
#endif

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// What the operator reads when a send is cancelled.
const QString cancelled = u"发送已取消：尚未发出的数据已丢弃，设备可能只收到了前面的一部分。"_s;

// How fast the device reads: beyond the 20 KiB a pseudo-terminal takes at
// once, a 64 KiB send lasts a second and a 30 000-byte one two, so that the
// progress dialog, which shows after half a second, is up a good while.
constexpr int reading_fast = 40 * 1024;
constexpr int reading_slowly = 4 * 1024;

// Counts the events of one type that reach what it filters, of one class if given.
class EventCounter : public QObject {
public:
    explicit EventCounter(QEvent::Type type, const QMetaObject *of = nullptr) : type_(type), of_(of) {}
    int count = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == type_ && (!of_ || watched->metaObject()->inherits(of_)))
            ++count;
        return false;
    }

private:
    QEvent::Type type_;
    const QMetaObject *of_;
};

// A shown window connected at 9600 baud, so that a long send shows its progress dialog.
WindowFixture::Setting
at_9600(std::chrono::milliseconds stall = device_link::PortConnection::default_stall_timeout)
{
    return {.baud = u"9600"_s, .shown = true, .stall_timeout = stall};
}

// What the device got after it stopped reading, up to `marker`: the part
// before the marker must continue the message, and be no more than the
// master's own read buffer (4 KiB), which a flush of the slave's output does
// not reach. The rest of the message, queued in between, must be gone.
void verify_rest_dropped(const QByteArray &message, const QByteArray &before_stop, const QByteArray &after,
                         const QByteArray &marker)
{
    QVERIFY2(after.endsWith(marker), after.right(40).constData());
    const QByteArray stale = after.chopped(marker.size());
    QVERIFY(message.startsWith(before_stop + stale));
    QVERIFY2(stale.size() <= 4096, qPrintable(u"%1 stale bytes"_s.arg(stale.size())));
    QVERIFY(before_stop.size() + stale.size() < message.size());
}

} // namespace

class TestLongSends : public QObject {
    Q_OBJECT

private slots:
    void long_send_shows_progress_and_keeps_the_window_answering();
    void cancel_drops_the_rest_and_keeps_the_state_data();
    void cancel_drops_the_rest_and_keeps_the_state();
    void stall_time_out_drops_the_rest();
    void presses_during_a_send_or_its_box_are_ignored();
    void close_request_waits_for_the_handler_data();
    void close_request_waits_for_the_handler();
    void window_manager_close_reaches_a_sending_window();
    void slow_flush_keeps_the_window_answering_data();
    void slow_flush_keeps_the_window_answering();
};

void TestLongSends::long_send_shows_progress_and_keeps_the_window_answering()
{
    WindowFixture w(at_9600());
    const QByteArray message = numbered(64 * 1024);
    w.set_text("text_to_send", QString::fromLatin1(message));

    struct Seen {
        bool dialog = false;
        QString title, label, cancel_text;
        bool modal = true;
        bool form_enabled = true;
        QString status, text_box;
        int value = -1;
    } seen;
    EventCounter paints(QEvent::Paint);
    w.find<QLabel>("status_bar")->installEventFilter(&paints);

    w.device->pace(reading_fast);
    LoopTicks loop;
    loop.on_tick = [&] {
        if (seen.dialog || !w.dialog_up())
            return;
        seen.dialog = true;
        seen.title = w.dialog()->windowTitle();
        seen.label = w.dialog()->labelText();
        seen.cancel_text = w.cancel_button()->text();
        seen.modal = w.dialog()->isModal() || QApplication::activeModalWidget() != nullptr;
        seen.form_enabled = w.form_enabled();
        seen.status = w.status();
        seen.text_box = w.text_box();
        seen.value = w.dialog()->value();
        // Something for the window to paint while the write goes on.
        w.find<QLabel>("status_bar")->update();
    };
    w.click("send_button");
    const int paints_during_send = paints.count;
    const int ticks_during_send = loop.ticks;
    loop.stop();
    w.device->resume();
    const QByteArray got = w.device->read_available();

    QCOMPARE(got.size(), message.size());
    QVERIFY(got == message);
    QVERIFY(seen.dialog);
    QCOMPARE(seen.title, u"正在发送"_s);
    QVERIFY2(seen.label.contains(u" / 65536 字节"_s), qPrintable(seen.label));
    QVERIFY2(seen.label.contains(u"预计还需 "_s) && seen.label.contains(u"（9600 bps）"_s),
             qPrintable(seen.label));
    QCOMPARE(seen.cancel_text, u"取消"_s);
    QVERIFY(seen.value > 0 && seen.value < 1000);
    // Not modal, so a close request still reaches the window; the form takes no input instead.
    QVERIFY(!seen.modal);
    QVERIFY(!seen.form_enabled);
    QCOMPARE(seen.status, w.connected_status);
    QCOMPARE(seen.text_box, QString::fromLatin1(message));
    QVERIFY2(ticks_during_send >= 5, qPrintable(QString::number(ticks_during_send)));
    QVERIFY(paints_during_send > 0);

    QCOMPARE(w.take_box().title, u"发送成功"_s);
    QCOMPARE(w.status(), u"状态: 已发送 65536 字符 (GBK)"_s);
    QVERIFY(!w.dialog());
    QVERIFY(w.form_enabled());
    QVERIFY(w.find<QPushButton>("send_button")->isEnabled());

    // A frame that goes out at once shows no dialog at all.
    EventCounter dialogs(QEvent::Show, &QProgressDialog::staticMetaObject);
    qApp->installEventFilter(&dialogs);
    w.set_text("wifi_ssid_entry", u"lab"_s);
    w.click("wifi_send_button");
    qApp->removeEventFilter(&dialogs);
    QCOMPARE(w.take_box().title, u"发送成功"_s);
    QCOMPARE(w.device->read_available(), device_link::build_wifi_message(u"lab"_s, {}));
    QCOMPARE(dialogs.count, 0);
}

void TestLongSends::cancel_drops_the_rest_and_keeps_the_state_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<Press>("cancel");
    QTest::addColumn<QString>("prefix");
    QTest::newRow("data, 取消 clicked") << u"send_button"_s << Press::mouse << u"错误: "_s;
    QTest::newRow("data, 取消 through accessibility")
        << u"send_button"_s << Press::accessibility << u"错误: "_s;
    QTest::newRow("wifi") << u"wifi_send_button"_s << Press::accessibility << QString();
    QTest::newRow("deploy") << u"deploy_send_button"_s << Press::mouse << QString();
}

void TestLongSends::cancel_drops_the_rest_and_keeps_the_state()
{
    QFETCH(QString, button);
    QFETCH(Press, cancel);
    QFETCH(QString, prefix);
    WindowFixture w(at_9600());
    // As long as a one-line entry takes (32767 characters), longer than the pty holds.
    const QString long_value = QString::fromLatin1(numbered(30'000));
    w.set_text("wifi_ssid_entry", long_value);
    w.set_text("wifi_pwd_entry", u"pw"_s);
    w.set_text("llm_model_entry", long_value);
    w.set_text("text_to_send", long_value);
    QByteArray message;
    if (button == u"send_button")
        message = long_value.toLatin1();
    else if (button == u"wifi_send_button")
        message = device_link::build_wifi_message(long_value, u"pw"_s);
    else
        message = *device_link::build_config_message({}, {}, {}, long_value, {});

    w.device->pace(reading_slowly);
    LoopTicks loop;
    bool pressed = false;
    bool form_enabled_during = true;
    // The device stops reading, and what it had by then is read, off the
    // window's thread: the wait is the test's, not the window's.
    std::future<QByteArray> stopping;
    QByteArray before_stop;
    loop.on_tick = [&] {
        if (pressed || !w.dialog_up())
            return;
        if (!stopping.valid()) {
            form_enabled_during = w.form_enabled();
            stopping = std::async(std::launch::async, [&] {
                w.device->stall();
                return w.device->read_available(50ms);
            });
            return;
        }
        if (stopping.wait_for(0s) != std::future_status::ready)
            return;
        pressed = true;
        before_stop = stopping.get();
        press(w.cancel_button(), cancel);
    };
    w.click(button.toLatin1().constData());
    loop.stop();
    QVERIFY(pressed);
    QVERIFY(!form_enabled_during);

    const ShownBox box = w.take_box();
    QCOMPARE(box.kind, MessageKind::error);
    QCOMPARE(box.title, u"发送失败"_s);
    QCOMPARE(box.text, prefix + cancelled);
    QCOMPARE(box.status, w.connected_status);
    QCOMPARE(w.status(), w.connected_status);
    QCOMPARE(w.text_box(), long_value);
    QCOMPARE(w.find<QLineEdit>("wifi_ssid_entry")->text(), long_value);
    QCOMPARE(w.find<QLineEdit>("wifi_pwd_entry")->text(), u"pw"_s);
    QCOMPARE(w.find<QLineEdit>("llm_model_entry")->text(), long_value);
    QVERIFY(!w.dialog());
    QVERIFY(w.form_enabled());

    // Nothing is read until the next message has gone out: it must not
    // arrive behind the rest of the cancelled one.
    w.set_text("text_to_send", u"END"_s);
    w.click("send_button");
    QCOMPARE(w.take_box().title, u"发送成功"_s);
    w.device->resume();
    verify_rest_dropped(message, before_stop, w.device->read_available(), "END");
}

void TestLongSends::stall_time_out_drops_the_rest()
{
    WindowFixture w(at_9600(500ms));
    const QByteArray message = numbered(64 * 1024);
    w.set_text("text_to_send", QString::fromLatin1(message));
    // Nobody reads: the line fills and the write times out.
    w.device->stall();
    w.click("send_button");
    const ShownBox box = w.take_box();
    QCOMPARE(box.title, u"发送超时"_s);
    QCOMPARE(box.text, u"数据发送超时！"_s);
    QVERIFY(w.form_enabled());

    w.set_text("text_to_send", u"END"_s);
    w.click("send_button");
    QCOMPARE(w.take_box().title, u"发送成功"_s);
    w.device->resume();
    verify_rest_dropped(message, {}, w.device->read_available(), "END");
}

void TestLongSends::presses_during_a_send_or_its_box_are_ignored()
{
    WindowFixture w(at_9600());
    const QByteArray message = numbered(64 * 1024);
    w.set_text("text_to_send", QString::fromLatin1(message));
    w.set_text("wifi_ssid_entry", u"lab"_s);
    w.set_text("llm_model_entry", u"m1"_s);
    // A refresh that got through would show this list.
    const QStringList ports_before = {w.device->port_name()};
    w.ports = QStringList{u"/dev/kelvaro-none"_s};
    auto *port_combo = w.find<QComboBox>("port_combo");

    // Whether an action was under way as each press came through.
    QList<bool> busy_at_press;
    for (const char *name : {"send_button", "close_button", "refresh_button", "wifi_send_button"})
        connect(w.find<QPushButton>(name), &QPushButton::clicked, this, [&] { busy_at_press << w.busy(); });

    w.device->pace(reading_fast);
    // Pressed through accessibility just before the send: their clicks come
    // 100 ms later, inside it, when the buttons are disabled.
    for (const char *name : {"send_button", "close_button", "refresh_button", "wifi_send_button"})
        press(w.find<QPushButton>(name), Press::accessibility);
    LoopTicks loop;
    bool queued_late = false;
    loop.on_tick = [&] {
        if (!queued_late && w.dialog_up()) {
            // With the dialog up, handlers may still be reached by events queued earlier.
            queued_late = true;
            VardekApp *app = w.app.get();
            for (auto handler : {&VardekApp::send_data, &VardekApp::send_wifi, &VardekApp::send_deploy,
                                 &VardekApp::close_serial_port, &VardekApp::populate_serial_ports,
                                 &VardekApp::open_serial_port, &VardekApp::on_closing})
                QMetaObject::invokeMethod(app, handler, Qt::QueuedConnection);
        }
    };
    w.on_box = [&](const ShownBox &) {
        for (const char *name : {"send_button", "close_button", "refresh_button"})
            press(w.find<QPushButton>(name), Press::accessibility);
        // A real box runs the event loop until it is dismissed: the presses come through meanwhile.
        w.await("the presses made while the box is up", [&] { return busy_at_press.size() == 8; });
    };
    w.click("send_button");
    QVERIFY(queued_late);
    w.on_box = nullptr;
    loop.stop();
    // The send's own click, the four made before it, the three during its box.
    QCOMPARE(busy_at_press, QList<bool>(8, true));

    const QByteArray got = w.device->read_available();
    QCOMPARE(got.size(), message.size());
    QVERIFY(got == message);
    QCOMPARE(w.boxes.size(), 1);
    QCOMPARE(w.take_box().title, u"发送成功"_s);
    QCOMPARE(w.status(), u"状态: 已发送 65536 字符 (GBK)"_s);
    QVERIFY(w.text_box().isEmpty());
    QVERIFY(w.find<QPushButton>("close_button")->isEnabled());
    QCOMPARE(port_combo->count(), 1);
    QCOMPARE(port_combo->itemText(0), ports_before.constFirst());
    QVERIFY(w.root.isVisible());
}

void TestLongSends::close_request_waits_for_the_handler_data()
{
    QTest::addColumn<bool>("during_write");
    QTest::newRow("during the write") << true;
    QTest::newRow("while its box is up") << false;
}

void TestLongSends::close_request_waits_for_the_handler()
{
    QFETCH(bool, during_write);
    WindowFixture w(at_9600());
    const QByteArray message = during_write ? numbered(64 * 1024) : QByteArray("hello");
    w.set_text("text_to_send", QString::fromLatin1(message));

    w.set_text("wifi_ssid_entry", u"lab"_s);
    w.set_text("llm_model_entry", u"m1"_s);
    w.ports = QStringList{u"/dev/kelvaro-none"_s};

    w.device->pace(reading_fast);
    LoopTicks loop;
    bool requested = false;
    const auto request_close = [&] {
        requested = true;
        // Refused for now: the handler is still running.
        QVERIFY(!w.root.close());
        // Presses queued behind the request, which come once the handler is
        // over, ahead of the closing: none of them may run.
        VardekApp *app = w.app.get();
        for (auto handler : {&VardekApp::send_wifi, &VardekApp::send_deploy, &VardekApp::send_data,
                             &VardekApp::populate_serial_ports, &VardekApp::close_serial_port})
            QMetaObject::invokeMethod(app, handler, Qt::QueuedConnection);
    };
    loop.on_tick = [&] {
        if (during_write && !requested && w.dialog_up())
            request_close();
    };
    QList<bool> visible_at_box;
    w.on_box = [&](const ShownBox &) {
        visible_at_box << w.root.isVisible();
        if (!during_write && !requested)
            request_close();
    };
    w.click("send_button");
    QVERIFY(requested);
    w.await("the window to close", [&] { return !w.root.isVisible(); });
    loop.stop();

    QCOMPARE(w.boxes.size(), 2);
    const ShownBox first = w.boxes.takeFirst();
    if (during_write) {
        QCOMPARE(first.title, u"发送失败"_s);
        QCOMPARE(first.text, u"错误: "_s + cancelled);
        const QByteArray got = w.device->read_available();
        QVERIFY(got.size() < message.size() && message.startsWith(got));
    } else {
        QCOMPARE(first.title, u"发送成功"_s);
        QVERIFY(w.text_box().isEmpty());
        QCOMPARE(w.device->read_available(), message);
    }
    QCOMPARE(w.take_box().text, u"串口已关闭。"_s);
    QCOMPARE(w.find<QComboBox>("port_combo")->itemText(0), w.device->port_name());
    QCOMPARE(visible_at_box, (QList<bool>{true, true}));
}

void TestLongSends::window_manager_close_reaches_a_sending_window()
{
#if !defined(SEND_CLOSE_REQUEST) && !defined(Q_OS_WIN)
    QSKIP("built without the X11 headers");
#else
#ifndef Q_OS_WIN
    if (QGuiApplication::platformName() != u"xcb")
        QSKIP("needs an X server: run under xvfb-run with QT_QPA_PLATFORM=xcb");
#endif
    WindowFixture w(at_9600());
    const QByteArray message = numbered(64 * 1024);
    w.set_text("text_to_send", QString::fromLatin1(message));
    w.device->pace(reading_fast);
    LoopTicks loop;
    bool requested = false;
    loop.on_tick = [&] {
        if (requested || !w.dialog_up())
            return;
        requested = true;
#ifdef Q_OS_WIN
        // As the title bar's close button asks, through the window's message queue.
        QVERIFY(PostMessageW(reinterpret_cast<HWND>(w.root.winId()), WM_CLOSE, 0, 0));
#else
        // As a window manager asks, from outside the process.
        QCOMPARE(QProcess::execute(QString::fromUtf8(SEND_CLOSE_REQUEST), {QString::number(w.root.winId())}),
                 0);
#endif
    };
    w.click("send_button");
    QVERIFY(requested);
    w.await("the window to close", [&] { return !w.root.isVisible(); });
    loop.stop();
    QCOMPARE(w.boxes.size(), 2);
    QCOMPARE(w.boxes.first().text, u"错误: "_s + cancelled);
    QCOMPARE(w.boxes.last().text, u"串口已关闭。"_s);
#endif
}

void TestLongSends::slow_flush_keeps_the_window_answering_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("a flush that takes seconds") << false;
    QTest::newRow("取消 during a flush that does not end") << true;
}

// A Windows driver that takes its time over the flush, or never ends it:
// the window shows the progress dialog meanwhile, and 取消 in it ends the wait.
void TestLongSends::slow_flush_keeps_the_window_answering()
{
    QFETCH(bool, cancel);
#ifndef Q_OS_WIN
    Q_UNUSED(cancel);
    QSKIP("a Windows driver's flush, given through the driver's seam");
#else
    DriverModel driver(DriverModel::Queue::zero,
                       cancel ? DriverModel::Flush::endless : DriverModel::Flush::slow);
    WindowFixture w({.shown = true});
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
        QCOMPARE(box.text, cancelled);
        QVERIFY(driver.purged_while_flushing);
    } else {
        QCOMPARE(box.title, u"发送成功"_s);
    }
    QCOMPARE(w.device->read_available(), device_link::build_wifi_message(u"lab"_s, {}));
#endif
}

QTEST_MAIN(TestLongSends)
#include "test_long_sends.moc"
