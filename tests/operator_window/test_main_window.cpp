/*
 * Drives the real main window through a fixture and checks what an operator would see: status
 * text, enabled controls, message boxes, cursor and scrolling. Each test builds its own fixture in
 * a chosen arrangement, acts through clicks, typed text or synthetic wheel events, then takes the
 * recorded box and compares it with the window's state. Tests of a pending opening hold it at a
 * gate, so the window can be watched or closed while the opening is still under way. Rows that
 * need a failing port take it from an absent name or a refused setting, with separate variants for
 * Windows and other systems.
 */
#include "literals.h"
#include "port_link.h"
#include "window_controls.h"
#include "window_fixture.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <stdexcept>

#ifdef Q_OS_WIN
#include "windows_open_model.h"

#include <windows.h>
#endif

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using device_link::PortConnection;

namespace {

// A name no port bears, and the system's error for it: a path here; on
// Windows a COM port nobody has mapped.
#ifdef Q_OS_WIN
QString absent_port()
{
    // Tries COM9, COM10 and so on until a name is not in the system's list. With COM9 and COM10
    // present it returns COM11, so the result can differ from one machine to the next.
    const QStringList present = device_link::list_port_names();
    QString name;
    // The empty name forces the first pass, so a candidate is always built before the list is
    // consulted.
    for (int n = 9; name.isEmpty() || present.contains(name); ++n)
        name = u"COM%1"_s.arg(n);
    return name;
}
constexpr int absent_error = ERROR_FILE_NOT_FOUND;
#else
QString absent_port()
{
    return u"/dev/kelvaro-no-such-port"_s;
}
constexpr int absent_error = ENOENT;
#endif

// A driver that refuses the line settings as the port opens, with the
// Windows error `error` (none for 0): Wine takes every setting, so on
// Windows the refusal comes through the driver's seam; elsewhere the rows
// ask the pseudo-terminal for a rate it refuses.
class RefusingDriver {
public:
    // A zero error leaves the system's behaviour alone. Elsewhere than on Windows a nonzero error
    // throws, so a data row cannot ask for a refusal and then run without one.
    explicit RefusingDriver(int error)
    {
#ifdef Q_OS_WIN
        if (error != 0)
            model_.emplace(OpenModel::Open::real, quint32(error));
#else
        if (error != 0)
            throw std::logic_error("a driver's refusal is given only on Windows");
#endif
    }

private:
#ifdef Q_OS_WIN
    // Stays empty for rows without a refusal; otherwise the model lives as long as the test's
    // local RefusingDriver.
    std::optional<OpenModel> model_;
#endif
};

// Names come back in the order window_controls_of() gives them, so comparing with the lists below
// checks order as well as content.
QStringList enabled_buttons(const WindowFixture &w)
{
    QStringList names;
    for (const WindowControl &button : window_controls_of({WindowControl::Kind::button}))
        if (w.find<QPushButton>(button.name)->isEnabled())
            names << button.object_name();
    return names;
}

// Both lists must follow the order of window_controls_of(), or the comparisons fail even when the
// right buttons are enabled. Refreshing is allowed in both states; the send buttons need a
// connection.
const QStringList disconnected_buttons{u"open_button"_s, u"refresh_button"_s};
const QStringList connected_buttons{u"close_button"_s, u"refresh_button"_s, u"wifi_send_button"_s,
                                    u"deploy_send_button"_s, u"send_button"_s};

// Delivers one wheel event synchronously, so the caller can read the scroll bar on the next line.
// Qt counts 120 as one notch; a negative delta turns the wheel toward the operator and scrolls
// down. An event the target ignores is passed on to its parents, which is how a wheel over a child
// control can reach the scrolling area.
void wheel(QWidget *target, int delta)
{
    const QPointF pos = QPointF(target->rect().center());
    QWheelEvent event(pos, target->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

// Catches real message boxes as they appear and dismisses them through their
// own event loop, so a modal exec() returns without timers racing it.
class BoxCatcher : public QObject {
public:
    // Copied when the box appears, so the checks made after it is dismissed do not touch the box
    // itself.
    struct Seen {
        QMessageBox::Icon icon;
        QString title;
        QString text;
        QList<QAbstractButton *>::size_type buttons;
        bool modal;
    };
    // In order of appearance; the test matches entries by index.
    QList<Seen> seen;

    // A filter on the application object sees the events of the widgets, so boxes need not be
    // known in advance. The catcher must exist before the first box shows, and QObject removes the
    // filter when it is destroyed.
    BoxCatcher() { qApp->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            if (auto *box = qobject_cast<QMessageBox *>(watched)) {
                seen.append(
                    {box->icon(), box->windowTitle(), box->text(), box->buttons().size(), box->isModal()});
                // Queued so that it runs once the box's own loop is turning. During the Show event
                // exec() has not started that loop yet, and a direct accept() would have nothing
                // to end.
                QMetaObject::invokeMethod(box, &QDialog::accept, Qt::QueuedConnection);
            }
        }
        // The event goes on to the box, which therefore really shows.
        return false;
    }
};

} // namespace

// Qt Test finds the private slots through the meta-object and runs a slot once for each row of the
// slot with the same name plus _data. Renaming one of such a pair without the other breaks the
// link.
class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void starts_disconnected_data();
    void starts_disconnected();
    void masks_secrets_and_names_controls();
    void opens_and_closes_a_port();
    void refuses_bad_open_requests_data();
    void refuses_bad_open_requests();
    void typed_baud_rate_opens_at_its_value();
    void opening_keeps_the_window_answering_data();
    void opening_keeps_the_window_answering();
    void close_request_during_an_opening_that_does_not_end();
    void refresh_while_connected_keeps_the_connection();
    void close_request_closes_an_open_port_first();
    void form_follows_the_view_and_scrolls();
    void wheel_scrolls_one_unit_per_notch_data();
    void wheel_scrolls_one_unit_per_notch();
    void real_message_boxes_show_icon_title_and_text();
};

void TestMainWindow::starts_disconnected_data()
{
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<QString>("shown");
    // Without ports the list holds a placeholder text instead of staying empty; with ports the
    // first one is selected.
    QTest::newRow("no port") << QStringList{} << u"无可用串口"_s;
    QTest::newRow("two ports") << QStringList{u"/dev/ttyUSB0"_s, u"/dev/ttyACM0"_s} << u"/dev/ttyUSB0"_s;
}

void TestMainWindow::starts_disconnected()
{
    QFETCH(QStringList, ports);
    QFETCH(QString, shown);
    WindowFixture w({.arrangement = WindowFixture::Arrangement::at_start, .ports = ports});
    QCOMPARE(w.root.windowTitle(), u"Kelvaro"_s);
    QCOMPARE(w.root.size(), QSize(600, 500));
    QCOMPARE(w.status(), u"状态: 未连接"_s);
    QCOMPARE(enabled_buttons(w), disconnected_buttons);

    auto *port_combo = w.find<QComboBox>("port_combo");
    QCOMPARE(port_combo->currentText(), shown);
    // The placeholder counts as an entry: no ports give a count of 1, two ports give 2.
    QCOMPARE(port_combo->count(), qMax(qsizetype(1), ports.size()));
    auto *baud_combo = w.find<QComboBox>("baud_combo");
    QCOMPARE(baud_combo->currentText(), u"9600"_s);
    QStringList choices;
    for (int i = 0; i < baud_combo->count(); ++i)
        choices << baud_combo->itemText(i);
    QCOMPARE(choices,
             (QStringList{u"9600"_s, u"19200"_s, u"38400"_s, u"57600"_s, u"115200"_s, u"230400"_s,
                          u"460800"_s, u"921600"_s}));
    // Before the first connection the operator can pick from the lists but not type. Typing
    // becomes possible after a close, which opens_and_closes_a_port() checks.
    for (QComboBox *combo : {port_combo, baud_combo}) {
        QVERIFY(combo->isEnabled());
        QVERIFY(!combo->isEditable());
    }

    QStringList groups;
    // findChildren() follows the object tree, so the expected titles also fix the order of the
    // groups.
    for (auto *g : w.root.findChildren<QGroupBox *>())
        groups << g->title();
    QCOMPARE(groups,
             (QStringList{u"串口设置"_s, u"WIFI设置"_s, u"部署设置"_s, u"大语言模型(llm)"_s,
                          u"发送数据 (GBK编码)"_s}));
    QStringList labels;
    // The status bar is a label too, but its text was compared above, so it is left out here.
    for (auto *l : w.root.findChildren<QLabel *>())
        if (l->objectName() != u"status_bar")
            labels << l->text();
    QCOMPARE(labels,
             (QStringList{u"串口:"_s, u"波特率:"_s, u"WIFI名称:"_s, u"WIFI密码:"_s, u"语音识别(asr_uri):"_s,
                          u"url:"_s, u"api_key:"_s, u"model:"_s, u"语音合成(tts_url):"_s}));
    for (const WindowControl &button : window_controls_of({WindowControl::Kind::button}))
        QCOMPARE(w.find<QPushButton>(button.name)->text(), button.label);
    // An editable drop-down owns a line edit of its own; skipping children of a QComboBox keeps
    // the check to the form's entry fields.
    for (auto *entry : w.root.findChildren<QLineEdit *>())
        if (!qobject_cast<QComboBox *>(entry->parent()))
            QVERIFY2(entry->text().isEmpty() && !entry->isReadOnly(), qPrintable(entry->objectName()));
    QVERIFY(w.find<QPlainTextEdit>("text_to_send")->toPlainText().isEmpty());
}

void TestMainWindow::masks_secrets_and_names_controls()
{
    WindowFixture w(WindowFixture::Arrangement::at_start);
    // Mixes ASCII and Chinese characters; the leak checks below look for the ASCII part.
    const QString secret = u"s3cret-密码"_s;
    for (const WindowControl &masked : window_controls_of({WindowControl::Kind::masked_entry})) {
        auto *entry = w.find<QLineEdit>(masked.name);
        QCOMPARE(entry->echoMode(), QLineEdit::Password);
        entry->setText(secret);
        QCOMPARE(entry->text(), secret);
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(entry);
        QVERIFY(iface);
        // Masking on screen is not enough: a screen reader must not receive the secret as the
        // field's value or as its name either.
        QVERIFY(!iface->text(QAccessible::Value).contains(u"s3cret"_s));
        QVERIFY(!iface->text(QAccessible::Name).contains(u"s3cret"_s));
    }
    QList<std::pair<const char *, QString>> names;
    for (const WindowControl &control : window_controls())
        names.append({control.name, control.label});
    // The status bar is added by hand, with the text it shows while disconnected as its expected
    // name.
    names.append({"status_bar", u"状态: 未连接"_s});
    for (const auto &[object, name] : names) {
        auto *widget = w.find<QWidget>(object);
        QVERIFY2(widget, object);
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
        QVERIFY(iface);
        if (qobject_cast<QComboBox *>(widget)) {
            // On Linux a drop-down's accessible name is its current text; readers take
            // the name from its label relation, so check both.
            QCOMPARE(widget->accessibleName(), name);
            QStringList labels;
            for (const auto &[label, relation] : iface->relations(QAccessible::Label))
                labels << label->text(QAccessible::Name);
            // The visible label carries a colon that the accessible name does not: for the name 串口
            // a label 串口: must be related to the drop-down.
            QVERIFY2(labels.contains(name + u':'), qPrintable(labels.join(u", ")));
        } else {
            QCOMPARE(iface->text(QAccessible::Name), name);
        }
    }
}

void TestMainWindow::opens_and_closes_a_port()
{
    // No rate is chosen in this test, so the 115200 expected below comes from the plugged_in
    // arrangement.
    WindowFixture w(WindowFixture::Arrangement::plugged_in);
    const QString port = w.device->port_name();
    w.click("open_button");
    ShownBox box = w.take_box();
    QCOMPARE(box.title, u"成功"_s);
    QCOMPARE(box.text, u"串口 %1 已打开。"_s.arg(port));
    QCOMPARE(box.kind, MessageKind::info);
    QCOMPARE(w.status(), u"状态: 已连接到 %1 @ 115200 bps"_s.arg(port));
    // The status kept with the box must equal the present one, so the status line has to be up to
    // date by the time the box appears.
    QCOMPARE(box.status, w.status());
    QCOMPARE(enabled_buttons(w), connected_buttons);
    for (const char *combo : {"port_combo", "baud_combo"})
        QVERIFY(!w.find<QComboBox>(combo)->isEnabled());

    w.click("close_button");
    box = w.take_box();
    QCOMPARE(box.title, u"提示"_s);
    QCOMPARE(box.text, u"串口已关闭。"_s);
    QCOMPARE(w.status(), u"状态: 未连接"_s);
    QCOMPARE(enabled_buttons(w), disconnected_buttons);
    for (const char *name : {"port_combo", "baud_combo"}) {
        auto *combo = w.find<QComboBox>(name);
        QVERIFY(combo->isEnabled());
        // Unlike at the start, both drop-downs accept typed text after a close. The after_close
        // tests depend on this to enter ports and rates that are in no list.
        QVERIFY(combo->isEditable());
    }

    // The same port opens again after a close.
    w.click("open_button");
    QCOMPARE(w.take_box().title, u"成功"_s);
    QCOMPARE(enabled_buttons(w), connected_buttons);
}

void TestMainWindow::refuses_bad_open_requests_data()
{
    QTest::addColumn<QString>(
        "port"); // "<pty>" stands for the test's own device, "<absent>" for absent_port()
    QTest::addColumn<QString>("baud");
    QTest::addColumn<int>("driver_refuses"); // the driver's error for the settings, 0 for none
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    // The placeholder is ordinary text in the drop-down, so it has to be turned away like an empty
    // port, with the same message.
    QTest::newRow("placeholder port")
        << u"无可用串口"_s << u"9600"_s << 0 << u"错误"_s << u"请选择一个有效的串口！"_s;
    QTest::newRow("empty port") << QString() << u"9600"_s << 0 << u"错误"_s << u"请选择一个有效的串口！"_s;
    QTest::newRow("empty baud") << u"<pty>"_s << QString() << 0 << u"错误"_s << u"请选择波特率！"_s;
    QTest::newRow("letters as baud") << u"<pty>"_s << u"fast"_s << 0 << u"错误"_s << u"无效的波特率格式！"_s;
    QTest::newRow("decimal baud") << u"<pty>"_s << u"9600.0"_s << 0 << u"错误"_s << u"无效的波特率格式！"_s;
    // Both a refusal by the parse and one by the port are shown the same way.
    QTest::newRow("baud too large") << u"<pty>"_s << u"99999999999"_s << 0 << u"错误"_s
                                    << u"无效的波特率格式！"_s;
#ifdef Q_OS_WIN
    QTest::newRow("baud the port refuses")
        << u"<pty>"_s << u"9600"_s << int(ERROR_INVALID_PARAMETER) << u"错误"_s << u"无效的波特率格式！"_s;
    QTest::newRow("settings the driver fails")
        << u"<pty>"_s << u"9600"_s << int(ERROR_GEN_FAILURE) << u"错误"_s << u"无效的波特率格式！"_s;
#else
    // 0 is a well-formed number, so this row gets past the format check and the refusal comes from
    // opening the port.
    QTest::newRow("baud the port refuses")
        << u"<pty>"_s << u"0"_s << 0 << u"错误"_s << u"无效的波特率格式！"_s;
#endif
    // %1 stays in the expected text until the test knows the port name, which on Windows is worked
    // out at run time. The system's own error text follows the message.
    QTest::newRow("no such port") << u"<absent>"_s << u"9600"_s << 0 << u"打开串口失败"_s
                                  << u"错误: 找不到串口 %1：请检查设备是否已连接，或刷新列表后重选。"_s
            + system_text(absent_error);
}

void TestMainWindow::refuses_bad_open_requests()
{
    QFETCH(QString, port);
    QFETCH(QString, baud);
    QFETCH(int, driver_refuses);
    QFETCH(QString, title);
    QFETCH(QString, text);
    WindowFixture w({.arrangement = WindowFixture::Arrangement::after_close});
    // Put in place after the fixture is built, so it cannot affect anything the fixture does while
    // being set up.
    const RefusingDriver driver(driver_refuses);
    if (port == u"<pty>")
        port = w.device->port_name();
    else if (port == u"<absent>")
        port = absent_port();
    auto *port_combo = w.find<QComboBox>("port_combo");
    port_combo->setEditText(port);
    w.find<QComboBox>("baud_combo")->setEditText(baud);
    w.click("open_button");
    const ShownBox box = w.take_box();
    QCOMPARE(box.kind, MessageKind::error);
    QCOMPARE(box.title, title);
    // Only the absent-port row has a %1. Calling arg() on a text without a place marker would make
    // Qt print a warning.
    QCOMPARE(box.text, text.contains(u"%1"_s) ? text.arg(port) : text);
    QCOMPARE(w.status(), u"状态: 未连接"_s);
    QCOMPARE(enabled_buttons(w), disconnected_buttons);
    QVERIFY(port_combo->isEditable());
}

void TestMainWindow::typed_baud_rate_opens_at_its_value()
{
    WindowFixture w({.arrangement = WindowFixture::Arrangement::after_close});
    // These are the full-width digits ９６００, as a Chinese input method can produce them. They must
    // be read as the number 9600, and the status must show it in ordinary digits.
    w.find<QComboBox>("baud_combo")->setEditText(u"\uFF19\uFF16\uFF10\uFF10"_s);
    w.click("open_button");
    QCOMPARE(w.take_box().title, u"成功"_s);
    QCOMPARE(w.status(), u"状态: 已连接到 %1 @ 9600 bps"_s.arg(w.device->port_name()));
}

void TestMainWindow::opening_keeps_the_window_answering_data()
{
    QTest::addColumn<QString>("port"); // as for refuses_bad_open_requests
    QTest::addColumn<QString>("baud");
    QTest::addColumn<int>("driver_refuses");
    QTest::addColumn<bool>("throws"); // something the opening does not expect
    QTest::addColumn<QString>("title");
    // The rows cover the ways an opening can end: success, a port that is not there, refused
    // settings and an unexpected exception. The cursor and control checks are the same for all of
    // them.
    QTest::newRow("opens") << u"<pty>"_s << u"9600"_s << 0 << false << u"成功"_s;
    QTest::newRow("no such port") << u"<absent>"_s << u"9600"_s << 0 << false << u"打开串口失败"_s;
#ifdef Q_OS_WIN
    QTest::newRow("baud the port refuses")
        << u"<pty>"_s << u"9600"_s << int(ERROR_INVALID_PARAMETER) << false << u"错误"_s;
#else
    QTest::newRow("baud the port refuses") << u"<pty>"_s << u"0"_s << 0 << false << u"错误"_s;
#endif
    QTest::newRow("anything else") << u"<pty>"_s << u"9600"_s << 0 << true << u"打开串口失败"_s;
}

// Opening a Bluetooth COM port takes seconds, or never ends: meanwhile the
// window answers with the busy cursor (on Windows, the system's own), the
// port, the baud rate and 打开串口 cannot be changed or pressed, and the
// cursor is back to normal before any box shows, however the opening ended.
void TestMainWindow::opening_keeps_the_window_answering()
{
    QFETCH(QString, port);
    QFETCH(QString, baud);
    QFETCH(int, driver_refuses);
    QFETCH(bool, throws);
    QFETCH(QString, title);
    WindowFixture w({.arrangement = WindowFixture::Arrangement::after_close, .shown = true});
    const RefusingDriver driver(driver_refuses);
    if (port == u"<pty>")
        port = w.device->port_name();
    else if (port == u"<absent>")
        port = absent_port();
    w.find<QComboBox>("port_combo")->setEditText(port);
    w.find<QComboBox>("baud_combo")->setEditText(baud);
    OpenGate gate;
    // The exception is thrown after the gate lets go, so even that row spends its time held and is
    // sampled like the others.
    w.on_open = [&] {
        gate.pass();
        if (throws)
            throw std::bad_alloc();
    };
    // Holds one entry per sample; -1 stands for no override cursor and would break the comparison
    // with 20 wait cursors.
    QList<int> cursors; // while the opening is held
    QStringList enabled;
    // What the system shows, where the test can ask it.
    const auto system_cursor_busy = [] {
#ifdef Q_OS_WIN
        // LoadCursorW returns a shared handle for a system cursor, so comparing handles tells
        // whether the wait cursor is the one showing.
        return GetCursor() == LoadCursorW(nullptr, IDC_WAIT);
#else
        return QGuiApplication::overrideCursor() != nullptr;
#endif
    };
    int system_busy = 0;
    LoopTicks loop(10ms);
    // Samples begin once the opening has reached the gate and stop at 20, when the gate is
    // released; at a 10 ms tick that holds the opening for roughly 200 ms. A stalled event loop
    // would yield no ticks, and the gate would stay shut.
    loop.on_tick = [&] {
        if (gate.arrivals() == 0 || cursors.size() == 20)
            return;
        const QCursor *cursor = QGuiApplication::overrideCursor();
        cursors << (cursor ? cursor->shape() : -1);
        system_busy += system_cursor_busy() ? 1 : 0;
        for (const char *control : {"port_combo", "baud_combo", "open_button", "refresh_button"})
            if (w.find<QWidget>(control)->isEnabled())
                enabled << QString::fromLatin1(control);
        // Pressed once while the first opening is held. The button is disabled, so the press must
        // do nothing; a second opening would show up in gate.arrivals(), which is expected to stay
        // at 1.
        if (cursors.size() == 1)
            press(w.find<QPushButton>("open_button"), Press::mouse);
        if (cursors.size() == 20)
            gate.let_go();
    };
    QList<bool> busy_at_box;
    // Runs as a box appears, which is the moment the cursor must already be back to normal;
    // looking after click() would be too late to tell.
    w.on_box = [&](const ShownBox &) {
        busy_at_box << (QGuiApplication::overrideCursor() != nullptr || system_cursor_busy());
    };
    // The ticks run while click() is waiting: the loop is stopped right after it, yet 20 samples
    // are expected.
    w.click("open_button");
    loop.stop();

    QCOMPARE(cursors, QList<int>(20, Qt::WaitCursor));
    QCOMPARE(system_busy, 20);
    QCOMPARE(enabled, QStringList());
    QCOMPARE(gate.arrivals(), 1);
    // Ticks are due every 10 ms, so a gap of 200 ms or more means the window's thread was blocked
    // by the opening.
    QVERIFY2(loop.longest_gap() < 200ms, qPrintable(u"%1 ms"_s.arg(loop.longest_gap().count())));
    QVERIFY(!QGuiApplication::overrideCursor());
    // A list with a single false proves two things: exactly one box appeared, and no busy cursor
    // was left at that time.
    QCOMPARE(busy_at_box, QList<bool>{false});
    const ShownBox box = w.take_box();
    QCOMPARE(box.title, title);
    if (title == u"成功")
        QCOMPARE(box.status,
                 u"状态: 已连接到 %1 @ 9600 bps"_s.arg(w.find<QComboBox>("port_combo")->currentText()));
    // After a success the port is still connected, so the wait for the threads to finish applies
    // to failed openings alone.
    if (title != u"成功")
        QVERIFY(device_link::PortLink::threads_end_within(10s));
}

// The window closes at once on a close request while the system is still
// opening the port; the opening, left behind, closes the port once the
// system lets go, and nothing it reports reaches the operator.
void TestMainWindow::close_request_during_an_opening_that_does_not_end()
{
    // Declared before the window so that it is destroyed after it; the hook set below refers to
    // the gate.
    OpenGate gate;
    WindowFixture w({.arrangement = WindowFixture::Arrangement::after_close, .shown = true});
    w.on_open = [&] { gate.pass(); };
    // press() is used here rather than click() because the test has to go on while the opening is
    // still pending.
    press(w.find<QPushButton>("open_button"), Press::mouse);
    // Without this wait the close request could come before the opening reaches the gate, and the
    // case under test would not occur.
    w.await("the opening to reach the system", [&] { return gate.arrivals() == 1; });
    QVERIFY(w.root.close());
    QVERIFY(!w.root.isVisible());
    QVERIFY(!QGuiApplication::overrideCursor());
    QVERIFY(!w.busy());
    // The window is gone but the opening is still held at the gate, so its thread must be running
    // on its own.
    QCOMPARE(device_link::PortLink::threads_running(), 1);

    gate.let_go();
    QVERIFY(device_link::PortLink::threads_end_within(10s));
    // Delivers whatever the finished thread may have queued for the window. Without it a late
    // report could go unnoticed by the checks on boxes and status.
    QCoreApplication::sendPostedEvents();
    QVERIFY(w.boxes.isEmpty());
    QCOMPARE(w.status(), u"状态: 未连接"_s);
    if (w.device->can(LineDevice::Can::count_holders)) {
        // Wine keeps no port exclusive: the relay counts Wine's handles on it instead.
        w.await("the port's last handle to close", [&] { return w.device->holders() == 0; });
    } else {
        // Closed again: Qt's lock on the port would refuse a second opening here.
        PortConnection again(w.device->port_name(), 9600);
        QVERIFY(again.is_open());
    }
}

void TestMainWindow::refresh_while_connected_keeps_the_connection()
{
    WindowFixture w;
    // Changes what the refresh will find: the connected port is still there, but now in second
    // place.
    w.ports = QStringList{u"/dev/ttyUSB7"_s, w.device->port_name()};
    w.click("refresh_button");
    QVERIFY(w.boxes.isEmpty());
    QCOMPARE(w.status(), w.connected_status);
    QCOMPARE(enabled_buttons(w), connected_buttons);
    auto *port_combo = w.find<QComboBox>("port_combo");
    // The list is replaced even while connected, but the drop-down stays locked and the status
    // keeps naming the connected port.
    QCOMPARE(port_combo->count(), 2);
    QVERIFY(!port_combo->isEnabled());

    w.click("close_button");
    QCOMPARE(w.take_box().text, u"串口已关闭。"_s);
    // Once the port is closed the first port of the refreshed list is selected, not the one just
    // used.
    QCOMPARE(port_combo->currentText(), u"/dev/ttyUSB7"_s);
}

void TestMainWindow::close_request_closes_an_open_port_first()
{
    {
        WindowFixture w({.shown = true});
        bool visible_during_box = false;
        // Records whether the window was still there when the box appeared, since by the time of
        // the checks it is hidden.
        w.on_box = [&](const ShownBox &) { visible_during_box = w.root.isVisible(); };
        // Refused until the port has closed and its box has been dismissed.
        QVERIFY(!w.root.close());
        // No second close request is made: after the first is refused, the window has to close by
        // itself when the port is closed and the box dismissed.
        w.await("the window to close", [&] { return !w.root.isVisible(); });
        QCOMPARE(w.take_box().text, u"串口已关闭。"_s);
        QVERIFY(visible_during_box);
        QVERIFY(!w.root.isVisible());
    }
    {
        // A port that is plugged in but not open gives nothing to wait for, so the same request is
        // accepted at once and without a box.
        WindowFixture w({.arrangement = WindowFixture::Arrangement::plugged_in, .shown = true});
        QVERIFY(w.root.close());
        QVERIFY(w.boxes.isEmpty());
        QVERIFY(!w.root.isVisible());
    }
}

void TestMainWindow::form_follows_the_view_and_scrolls()
{
    WindowFixture w(WindowFixture::Arrangement::at_start);
    w.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    auto *canvas = w.find<QScrollArea>("canvas_frame");
    auto *form = w.find<QWidget>("scrollable_frame");
    auto *status = w.find<QLabel>("status_bar");
    QScrollBar *bar = canvas->verticalScrollBar();

    // Goes from larger to smaller and back, in both directions and down to very small sizes, so
    // the layout must follow growth as well as shrinkage.
    for (const QSize size : {QSize(600, 500), QSize(320, 180), QSize(900, 300), QSize(200, 120)}) {
        w.root.resize(size);
        // A window cannot go below its minimum size, so each dimension is the larger of the two.
        // If the minimum were 250 by 150, a request for 200 by 120 would be complete at 250 by
        // 150.
        w.await("the window at its size",
                [&] { return w.root.size() == size.expandedTo(w.root.minimumSize()); });
        // Lets pending layout work finish before the geometry is read.
        QCoreApplication::processEvents();
        QCOMPARE(form->width(), canvas->viewport()->width());
        QVERIFY(!canvas->horizontalScrollBar()->isVisible());
        QVERIFY(status->isVisible());
        // The status bar's rectangle is moved into the window's coordinates; lying wholly inside
        // means it is not cut off, however small the window.
        const QRect status_in_root(status->mapTo(&w.root, QPoint()), status->size());
        QVERIFY(w.root.rect().contains(status_in_root));
        QVERIFY(status->height() > 0);
        QVERIFY(bar->maximum() > 0);
    }

    bar->setValue(0);
    // Wheel turns over different children all move the form: down one step over the text field,
    // down to two over the drop-down, then back to one over the entry. The baud rate must stay
    // 9600, as a drop-down would otherwise take the wheel to change its choice.
    wheel(w.find<QPlainTextEdit>("text_to_send")->viewport(), -120);
    QCOMPARE(bar->value(), bar->singleStep());
    wheel(w.find<QComboBox>("baud_combo"), -120);
    QCOMPARE(bar->value(), 2 * bar->singleStep());
    QCOMPARE(w.find<QComboBox>("baud_combo")->currentText(), u"9600"_s);
    wheel(w.find<QLineEdit>("wifi_ssid_entry"), 120);
    QCOMPARE(bar->value(), bar->singleStep());
    bar->setValue(bar->maximum());
    // At the bottom the form's top edge lies above the viewport by exactly the bar's value, so one
    // unit of the bar is one pixel.
    QCOMPARE(form->mapTo(canvas->viewport(), QPoint()).y(), -bar->maximum());
}

void TestMainWindow::wheel_scrolls_one_unit_per_notch_data()
{
    QTest::addColumn<QList<int>>("deltas");
    QTest::addColumn<int>("units"); // down is positive
    QTest::newRow("one notch toward the operator") << QList<int>{-120} << 1;
    QTest::newRow("one notch away") << QList<int>{120} << -1;
    QTest::newRow("two notches at once") << QList<int>{-240} << 2;
    QTest::newRow("less than a notch") << QList<int>{-60} << 0;
    // -180 is one full notch of 120 with 60 left over, and the remainder alone moves nothing.
    QTest::newRow("a notch and a half") << QList<int>{-180} << 1;
    // Three events of -40 make -120, so the parts must be carried from one event to the next.
    QTest::newRow("fine wheel adds up to a notch") << QList<int>{-40, -40, -40} << 1;
    QTest::newRow("direction change drops the rest") << QList<int>{-100, 100} << 0;
}

void TestMainWindow::wheel_scrolls_one_unit_per_notch()
{
    QFETCH(QList<int>, deltas);
    QFETCH(int, units);
    WindowFixture w(WindowFixture::Arrangement::at_start);
    w.root.resize(400, 200);
    w.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    QScrollBar *bar = w.find<QScrollArea>("canvas_frame")->verticalScrollBar();
    // Starting at two steps, the rows end between one and four steps. Needing more than four steps
    // of range keeps either end of the bar from cutting a move short and hiding a wrong count.
    QVERIFY(bar->maximum() > 4 * bar->singleStep());
    const int start = 2 * bar->singleStep();
    bar->setValue(start);
    for (int delta : deltas)
        wheel(w.find<QWidget>("scrollable_frame"), delta);
    QCOMPARE(bar->value(), start + units * bar->singleStep());
}

void TestMainWindow::real_message_boxes_show_icon_title_and_text()
{
    // Created before the window so that its filter is in place for any box, and destroyed after
    // it.
    BoxCatcher catcher;
    WindowFixture w(
        {.arrangement = WindowFixture::Arrangement::at_start, .shown = true, .system_boxes = true});
    VardekApp &app = *w.app;
    // Each call shows a modal box that the catcher dismisses, so the three run one after another
    // and are recorded in this order.
    app.show_error(u"错误"_s, u"串口未打开！"_s);
    app.show_warning(u"提示"_s, u"WIFI名称不能为空！"_s);
    app.show_info(u"发送成功"_s, u"WIFI配置已发送\nSSID:lab"_s);
    // QCOMPARE leaves the test on a mismatch, so the loop below does not index entries that were
    // never recorded.
    QCOMPARE(catcher.seen.size(), 3);
    const QList<std::tuple<QMessageBox::Icon, QString, QString>> expected{
        {QMessageBox::Critical, u"错误"_s, u"串口未打开！"_s},
        {QMessageBox::Warning, u"提示"_s, u"WIFI名称不能为空！"_s},
        {QMessageBox::Information, u"发送成功"_s, u"WIFI配置已发送\nSSID:lab"_s}};
    for (int i = 0; i < 3; ++i) {
        const auto &[icon, title, text] = expected[i];
        QCOMPARE(catcher.seen[i].icon, icon);
        QCOMPARE(catcher.seen[i].title, title);
        QCOMPARE(catcher.seen[i].text, text);
        QCOMPARE(catcher.seen[i].buttons, 1);
        QVERIFY(catcher.seen[i].modal);
    }
}

// Supplies main() with the application object the widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
