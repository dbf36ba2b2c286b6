// The window by keyboard alone: Tab and Shift+Tab reach every control in the
// form's visual order, the free-text box lets the focus go and still takes a
// tab, and the form scrolls to whatever control takes the focus. Built for
// every platform; under Wine the device is the relay behind COM1.
#include "window_controls.h"
#include "window_fixture.h"

#include <QApplication>
#include <QComboBox>
#include <QKeySequence>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTest>

#include <utility>

using namespace Qt::StringLiterals;

namespace {

// Every control of the form, top to bottom and left to right.
const QStringList visual_order = names_of(window_controls());

QWidget *control(const WindowFixture &w, const QString &name)
{
    return w.root.findChild<QWidget *>(name);
}

// The control that has the focus; a drop-down that takes typed text hands it to its line edit.
QString focused_control(const WindowFixture &w)
{
    QWidget *focus = QApplication::focusWidget();
    for (QWidget *widget = focus; widget && widget != &w.root; widget = widget->parentWidget())
        if (visual_order.contains(widget->objectName()))
            return widget->objectName();
    return focus ? u"<a %1>"_s.arg(QString::fromLatin1(focus->metaObject()->className())) : u"<none>"_s;
}

// Whether the control lies wholly within the visible part of the form.
bool in_view(const WindowFixture &w, const QString &name)
{
    const QWidget *viewport = w.find<QScrollArea>("canvas_frame")->viewport();
    const QWidget *widget = control(w, name);
    return widget && viewport->rect().contains(QRect(widget->mapTo(viewport, QPoint()), widget->size()));
}

QStringList enabled_in_order(const WindowFixture &w)
{
    QStringList names;
    for (const QString &name : visual_order)
        if (control(w, name)->isEnabled())
            names << name;
    return names;
}

void press_on_focus(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), modifiers);
}

} // namespace

class TestKeyboard : public QObject {
    Q_OBJECT

private slots:
    void tab_reaches_every_control_in_order_data();
    void tab_reaches_every_control_in_order();
    void ctrl_tab_types_a_tab_in_the_text_box();
    void focus_given_out_of_view_scrolls_the_form_data();
    void focus_given_out_of_view_scrolls_the_form();
    void space_on_the_send_button_reached_by_tab_sends();
};

void TestKeyboard::tab_reaches_every_control_in_order_data()
{
    using Arrangement = WindowFixture::Arrangement;
    QTest::addColumn<Arrangement>("arrangement");
    QTest::addColumn<bool>("forwards");
    for (const auto &[arrangement, name] :
         {std::pair{Arrangement::at_start, "disconnected at start"},
          std::pair{Arrangement::connected, "connected"},
          std::pair{Arrangement::after_close, "disconnected after a close"}}) {
        QTest::addRow("%s, Tab", name) << arrangement << true;
        QTest::addRow("%s, Shift+Tab", name) << arrangement << false;
    }
}

void TestKeyboard::tab_reaches_every_control_in_order()
{
    QFETCH(WindowFixture::Arrangement, arrangement);
    QFETCH(bool, forwards);
    WindowFixture w({.arrangement = arrangement});
    QVERIFY(w.show_active());
    const QStringList order = enabled_in_order(w);
    // Disabled buttons are passed over; everything else is always there.
    QCOMPARE(order.size(), arrangement == WindowFixture::Arrangement::connected ? 13 : 12);

    control(w, order.first())->setFocus(Qt::OtherFocusReason);
    w.await("the focus on the first control", [&] { return focused_control(w) == order.first(); });
    QStringList reached;
    for (qsizetype step = 0; step < order.size(); ++step) {
        if (forwards)
            press_on_focus(Qt::Key_Tab);
        else
            press_on_focus(Qt::Key_Backtab, Qt::ShiftModifier);
        reached << focused_control(w);
        QVERIFY2(in_view(w, reached.last()), qPrintable(reached.last() + u" is out of view"_s));
    }
    // Round once, back where it started.
    QStringList expected = order.mid(1) << order.first();
    if (!forwards) {
        expected = order;
        std::reverse(expected.begin(), expected.end());
    }
    QCOMPARE(reached, expected);
}

void TestKeyboard::ctrl_tab_types_a_tab_in_the_text_box()
{
    WindowFixture w(WindowFixture::Arrangement::at_start);
    QVERIFY(w.show_active());
    // A shortcut of the window must not take the key from the box.
    int shortcut_taken = 0;
    QShortcut shortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), &w.root);
    connect(&shortcut, &QShortcut::activated, this, [&] { ++shortcut_taken; });

    auto *box = w.find<QPlainTextEdit>("text_to_send");
    box->setFocus(Qt::OtherFocusReason);
    w.await("the focus in the text box", [&] { return focused_control(w) == u"text_to_send"; });
    QTest::keyClicks(box, u"a"_s);
    press_on_focus(Qt::Key_Tab, Qt::ControlModifier);
    QTest::keyClicks(box, u"b"_s);
    QCOMPARE(box->toPlainText(), u"a\tb"_s);
    QCOMPARE(focused_control(w), u"text_to_send"_s);
    QCOMPARE(shortcut_taken, 0);

    press_on_focus(Qt::Key_Tab);
    QCOMPARE(focused_control(w), u"port_combo"_s); // 发送数据 is disabled without a port
    box->setFocus(Qt::OtherFocusReason);
    press_on_focus(Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(focused_control(w), u"tts_url_entry"_s);
    QCOMPARE(box->toPlainText(), u"a\tb"_s);
}

void TestKeyboard::focus_given_out_of_view_scrolls_the_form_data()
{
    QTest::addColumn<int>("reason");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("from_bottom");
    QTest::newRow("by the program, down") << int(Qt::OtherFocusReason) << u"text_to_send"_s << false;
    QTest::newRow("by a shortcut, down") << int(Qt::ShortcutFocusReason) << u"text_to_send"_s << false;
    QTest::newRow("by the program, up") << int(Qt::OtherFocusReason) << u"port_combo"_s << true;
}

void TestKeyboard::focus_given_out_of_view_scrolls_the_form()
{
    QFETCH(int, reason);
    QFETCH(QString, target);
    QFETCH(bool, from_bottom);
    WindowFixture w(WindowFixture::Arrangement::at_start);
    QVERIFY(w.show_active());
    QScrollBar *bar = w.find<QScrollArea>("canvas_frame")->verticalScrollBar();
    control(w, u"wifi_ssid_entry"_s)->setFocus(Qt::MouseFocusReason);
    bar->setValue(from_bottom ? bar->maximum() : 0);
    QVERIFY(!in_view(w, target));

    control(w, target)->setFocus(Qt::FocusReason(reason));
    QCOMPARE(focused_control(w), target);
    QVERIFY(in_view(w, target));
}

void TestKeyboard::space_on_the_send_button_reached_by_tab_sends()
{
    WindowFixture w;
    QVERIFY(w.show_active());
    auto *box = w.find<QPlainTextEdit>("text_to_send");
    box->setFocus(Qt::OtherFocusReason);
    w.await("the focus in the text box", [&] { return focused_control(w) == u"text_to_send"; });
    QTest::keyClicks(box, u"hello"_s);
    press_on_focus(Qt::Key_Tab);
    QCOMPARE(focused_control(w), u"send_button"_s);
    QVERIFY(in_view(w, u"send_button"_s));
    // Space on the button the focus is on.
    w.click("send_button", Press::key);
    QCOMPARE(w.take_box().title, u"发送成功"_s);
    QCOMPARE(focused_control(w), u"send_button"_s);
    QCOMPARE(w.device->read_available(), QByteArray("hello"));
}

QTEST_MAIN(TestKeyboard)
#include "test_keyboard.moc"
