/*
 * Checks on a live WindowFixture that the operator window's layout holds up: at 600 by 500, at its
 * minimum size, with a larger font and with texts far too long for their controls. Most tests
 * bring the window to a size with show_at(), change a text, and then measure through check_fits(),
 * which compares widget geometry, and check_elision(), which compares font metrics with the drawn
 * text and the tooltip. Sizes are read only after pending events have run, because layouts are
 * updated through posted events. The last test looks at where the text box breaks its lines
 * instead.
 */
#include "form_widgets.h"
#include "window_controls.h"
#include "window_fixture.h"

#include <QClipboard>
#include <QComboBox>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QToolTip>

using namespace Qt::StringLiterals;

namespace {

// At more than 10 characters it may be elided, so it is checked with must_fit false.
const QString long_port = u"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"_s;

// The window shown and laid out at `size` (or as near as its minimum allows).
void show_at(WindowFixture &w, QSize size)
{
    w.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    w.root.resize(size);
    // The minimum is read again on each poll, so a minimum that changes while the window settles
    // is followed. Asking for 1x1 therefore ends at the minimum size itself.
    w.await("the window at its size", [&] { return w.root.size() == size.expandedTo(w.root.minimumSize()); });
    // Runs layout requests still queued after the resize, so that callers measure final geometry.
    QCoreApplication::processEvents();
}

// At start, or after a port was opened and closed, which leaves both drop-downs editable.
WindowFixture::Setting arranged(bool after_close)
{
    return {.arrangement =
                after_close ? WindowFixture::Arrangement::after_close : WindowFixture::Arrangement::at_start};
}

QString describe(const QWidget *widget)
{
    QString name = widget->objectName();
    // Cut to 20 characters, so that a label holding thousands of them keeps the failure message
    // readable.
    if (const auto *label = qobject_cast<const QLabel *>(widget))
        name += u" \""_s + label->text().left(20) + u'"';
    return QString::fromLatin1(widget->metaObject()->className()) + u' ' + name;
}

// Every visible widget under `top`, the drop-downs' own parts left out.
QList<QWidget *> visible_widgets(QWidget *top)
{
    QList<QWidget *> found;
    for (QObject *child : top->children()) {
        auto *widget = qobject_cast<QWidget *>(child);
        // Layouts and other non-widget children give a null cast. Windows have their own place on
        // the screen, and hidden widgets need not have been laid out.
        if (!widget || widget->isWindow() || !widget->isVisible())
            continue;
        found << widget;
        if (!qobject_cast<QComboBox *>(widget))
            found << visible_widgets(widget);
    }
    return found;
}

// No visible widget overlaps a visible sibling, and each has at least the size it asks for.
void check_fits(WindowFixture &w)
{
    const QList<QWidget *> widgets = visible_widgets(&w.root);
    // An almost empty list would let the loop below pass without having checked much.
    QVERIFY(widgets.size() > 30);
    for (QWidget *widget : widgets) {
        // Takes the larger value in each dimension. A plain widget without a layout hints -1x-1,
        // which a minimum of 0x0 turns into 0x0, so it asks for nothing.
        const QSize need = widget->minimumSizeHint().expandedTo(widget->minimumSize());
        QVERIFY2(widget->width() >= need.width() && widget->height() >= need.height(),
                 qPrintable(u"%1 is %2x%3, needs %4x%5"_s.arg(describe(widget))
                                .arg(widget->width())
                                .arg(widget->height())
                                .arg(need.width())
                                .arg(need.height())));
        for (QWidget *other : widgets) {
            // geometry() is in the parent's coordinates, so only siblings can be compared.
            // Rectangles that merely touch do not intersect: one ending at x = 99 and the next
            // starting at 100 pass.
            if (other != widget && other->parentWidget() == widget->parentWidget())
                QVERIFY2(!widget->geometry().intersects(other->geometry()),
                         qPrintable(describe(widget) + u" overlaps "_s + describe(other)));
        }
    }
    auto *canvas = w.find<QScrollArea>("canvas_frame");
    auto *form = w.find<QWidget>("scrollable_frame");
    // The viewport's width leaves out a visible vertical scroll bar, so equality means that the
    // form neither runs under the bar nor needs scrolling sideways.
    QCOMPARE(form->width(), canvas->viewport()->width());
    QVERIFY(form->width() >= form->minimumSizeHint().width());
}

// The width a drop-down's style leaves for its text.
int text_room(const QComboBox *combo)
{
    // An editable drop-down shows its text in a line edit, so the room comes from that widget and
    // not from the style's field.
    if (combo->isEditable())
        return combo->lineEdit()->width() - 4; // the line edit's own margins
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.subControls = QStyle::SC_All;
    // The style works from the rectangle that initFrom() copied, and takes off its own frame and
    // arrow.
    const QRect field =
        combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
    return field.width() - 2; // the label's own inset
}

// The tooltip a pointer resting on the widget brings up, or nothing.
QString tooltip_of(QWidget *widget)
{
    const QPoint at = widget->rect().center();
    QHelpEvent event(QEvent::ToolTip, at, widget->mapToGlobal(at));
    // Delivered directly, so there is no hover delay to wait for.
    QApplication::sendEvent(widget, &event);
    // Visibility alone is not enough: a tooltip brought up for an earlier widget can still be
    // showing when this event is ignored.
    return event.isAccepted() && QToolTip::isVisible() ? QToolTip::text() : QString();
}

// A text shown whole has no tooltip; one that does not fit is elided and shown whole in a tooltip.
template <class W> void check_elision(W *widget, const QString &whole, int room, bool must_fit)
{
    const QString shown = widget->shown_text();
    // The branch is chosen by measuring the whole text, so the same call suits any font. A text
    // exactly as wide as the room counts as fitting.
    if (widget->fontMetrics().horizontalAdvance(whole) <= room) {
        QCOMPARE(shown, whole);
        QCOMPARE(tooltip_of(widget), QString());
    } else {
        QVERIFY2(!must_fit, qPrintable(whole + u" does not fit in %1 px"_s.arg(room)));
        // U+2026 is the ellipsis. Its presence proves the cut is marked, and the width check
        // proves that the shortened text really fits.
        QVERIFY2(shown.contains(u'\u2026') && widget->fontMetrics().horizontalAdvance(shown) <= room,
                 qPrintable(shown));
        QCOMPARE(tooltip_of(widget), whole);
    }
}

void check_port_text(const WindowFixture &w, bool must_fit)
{
    auto *combo = w.find<FittingComboBox>("port_combo");
    check_elision(combo, combo->currentText(), text_room(combo), must_fit);
}

} // namespace

// Qt Test runs each slot once per row of the slot with the same name plus _data, where there is
// one. Every run builds its own WindowFixture, so no window state passes from row to row.
class TestWindowLayout : public QObject {
    Q_OBJECT

private slots:
    void fits_at_the_start_size_data();
    void fits_at_the_start_size();
    void fits_at_the_minimum_size_data();
    void fits_at_the_minimum_size();
    void long_texts_leave_the_width_alone_data();
    void long_texts_leave_the_width_alone();
    void long_status_elides_within_the_window();
    void text_box_wraps_between_words_data();
    void text_box_wraps_between_words();
};

void TestWindowLayout::fits_at_the_start_size_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("after_close"); // the drop-downs then take typed text
    // Four texts, each in both arrangements, give eight rows.
    for (const QString &port : {u"/dev/ttyUSB0"_s, u"/dev/ttyACM0"_s, u"COM10"_s, u"无可用串口"_s}) {
        QTest::addRow("%s", qPrintable(port)) << port << false;
        QTest::addRow("%s after a close", qPrintable(port)) << port << true;
    }
}

void TestWindowLayout::fits_at_the_start_size()
{
    QFETCH(QString, port);
    QFETCH(bool, after_close);
    WindowFixture::Setting setting = arranged(after_close);
    // The placeholder is no port, so its row leaves the ports setting as it is and expects the
    // window to show that text by itself. The rows after a close type the text instead.
    if (!after_close && port != VardekApp::no_port_placeholder)
        setting.ports = {port};
    WindowFixture w(setting);
    if (after_close)
        w.find<QComboBox>("port_combo")->setEditText(port);
    show_at(w, QSize(600, 500));
    // show_at() also accepts a larger minimum, so this is the check that 600x500 is really
    // reached: with a minimum width of 620 the window would have settled at 620x500.
    QCOMPARE(w.root.size(), QSize(600, 500));
    QCOMPARE(w.find<QComboBox>("port_combo")->currentText(), port);
    check_fits(w);
    check_port_text(w, true);

    auto *baud = w.find<FittingComboBox>("baud_combo");
    // Each listed rate must fit whole, by the route the arrangement allows: typed into the line
    // edit or selected from the list.
    for (int i = 0; i < baud->count(); ++i) {
        if (after_close)
            baud->setEditText(baud->itemText(i));
        else
            baud->setCurrentIndex(i);
        check_elision(baud, baud->itemText(i), text_room(baud), true);
    }
}

void TestWindowLayout::fits_at_the_minimum_size_data()
{
    QTest::addColumn<bool>("after_close");
    QTest::addColumn<int>("larger_font"); // points added once the window is shown
    QTest::newRow("at start") << false << 0;
    QTest::newRow("after a close") << true << 0;
    QTest::newRow("larger font") << false << 3;
    QTest::newRow("larger font after a close") << true << 3;
}

void TestWindowLayout::fits_at_the_minimum_size()
{
    QFETCH(bool, after_close);
    QFETCH(int, larger_font);
    WindowFixture w(arranged(after_close));
    show_at(w, QSize(1, 1));
    const QSize least = w.root.minimumSize();
    QCOMPARE(w.root.size(), least);
    // Narrow enough to start at 600 px, yet nothing is squeezed; low enough that the form scrolls.
    QVERIFY2(least.width() <= 600, qPrintable(QString::number(least.width())));
    if (larger_font) {
        QFont font = w.root.font();
        font.setPointSize(font.pointSize() + larger_font);
        w.root.setFont(font);
        // The new font reaches the minimum size through the layout. Resizing before it has grown
        // could settle at the old minimum.
        w.await("the window wider for the font", [&] { return w.root.minimumWidth() > least.width(); });
        show_at(w, QSize(1, 1));
        QCOMPARE(w.root.size(), w.root.minimumSize());
    }
    check_fits(w);
    const QScrollBar *bar = w.find<QScrollArea>("canvas_frame")->verticalScrollBar();
    // The bar's maximum is the form's height less the viewport's, so this asks that less than half
    // the form is visible. With a form of 800 and a viewport of 300 the maximum is 500, above 400.
    QVERIFY(bar->maximum() > w.find<QWidget>("scrollable_frame")->height() / 2);
    const auto *status = w.find<QLabel>("status_bar");
    // geometry() is relative to the parent, so comparing it with the root's rectangle relies on
    // the status bar being a direct child of the root.
    QVERIFY(status->isVisible() && w.root.rect().contains(status->geometry()));

    for (const QString &port : {u"/dev/ttyS0"_s, u"/dev/ttyUSB0"_s, u"COM10"_s, long_port}) {
        w.ports = {port};
        w.click("refresh_button");
        QCOMPARE(w.find<QComboBox>("port_combo")->currentText(), port);
        // "/dev/ttyS0" has 10 characters and "COM10" has 5, so both must be shown whole.
        // "/dev/ttyUSB0" has 12 and may be elided, as may the long name.
        check_port_text(w, port.size() <= 10);
    }
}

void TestWindowLayout::long_texts_leave_the_width_alone_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<bool>("after_close");
    // Every control that takes text.
    for (const WindowControl &control : window_controls()) {
        if (control.kind != WindowControl::Kind::button)
            QTest::addRow("%s", control.name) << control.object_name() << false;
    }
    // These two rows reach the branch that types into an editable drop-down.
    QTest::addRow("port_combo typed after a close") << u"port_combo"_s << true;
    QTest::addRow("baud_combo typed after a close") << u"baud_combo"_s << true;
}

void TestWindowLayout::long_texts_leave_the_width_alone()
{
    QFETCH(QString, control);
    QFETCH(bool, after_close);
    WindowFixture w(arranged(after_close));
    show_at(w, QSize(600, 500));
    // Both sizes are taken before the text changes, as the baseline for the comparisons below.
    const QSize least = w.root.minimumSize();
    auto *widget = w.find<QWidget>(control.toLatin1().constData());
    const QSize before = widget->size();

    // Even at one pixel a character this would need 2000 px in a 600 px window.
    const QString text = QString(2000, u'长');
    if (auto *combo = qobject_cast<QComboBox *>(widget)) {
        // setEditText() does nothing on a drop-down that is not editable, so there the text is
        // added as an item. That also tests the size hint, which a plain QComboBox derives from
        // its items.
        if (after_close) {
            combo->setEditText(text);
        } else {
            combo->addItem(text);
            combo->setCurrentText(text);
        }
    } else {
        w.set_text(control.toLatin1().constData(), text);
    }
    // If the text did widen the layout, it would show only once the posted layout request has run.
    QCoreApplication::processEvents();
    QCOMPARE(w.root.size(), QSize(600, 500));
    QCOMPARE(w.root.minimumSize(), least);
    QCOMPARE(widget->size(), before);
    check_fits(w);
    if (auto *combo = qobject_cast<FittingComboBox *>(widget))
        check_elision(combo, text, text_room(combo), false);
}

void TestWindowLayout::long_status_elides_within_the_window()
{
    WindowFixture w;
    show_at(w, QSize(600, 500));
    const QSize least = w.root.minimumSize();
    auto *status = w.find<StatusLine>("status_bar");
    QCOMPARE(tooltip_of(status), QString());

    // The sent text is repeated in the status, which is how the status line gets too long.
    w.set_text("wifi_ssid_entry", QString(2000, u'x'));
    w.click("wifi_send_button");
    QCOMPARE(w.take_box().title, u"发送成功"_s);
    QCoreApplication::processEvents();
    QCOMPARE(w.root.size(), QSize(600, 500));
    QCOMPARE(w.root.minimumSize(), least);
    check_fits(w);
    const QString whole = w.status();
    QVERIFY(whole.contains(QString(2000, u'x')));
    // status() gives the full text and shown_text() what is drawn, so the elision must keep the
    // beginning.
    QVERIFY(status->shown_text().startsWith(u"状态: 已发送 xxx"_s));
    check_elision(status, whole, status->contentsRect().width(), false);

    // Long port names elide the same way, and neither widens the window.
    w.ports = {long_port};
    w.click("refresh_button");
    QCoreApplication::processEvents();
    QCOMPARE(w.root.size(), QSize(600, 500));
    check_port_text(w, false);
}

void TestWindowLayout::text_box_wraps_between_words_data()
{
    QTest::addColumn<bool>("after_a_long_word");
    QTest::newRow("ordinary text") << false;
    QTest::newRow("once a pasted word too long for that is gone") << true;
}

void TestWindowLayout::text_box_wraps_between_words()
{
    QFETCH(bool, after_a_long_word);
    WindowFixture w(WindowFixture::Arrangement::at_start);
    show_at(w, QSize(600, 500));
    auto *box = w.find<QPlainTextEdit>("text_to_send");
    if (after_a_long_word) {
        // One word of 100,000 characters can only be laid out by breaking inside it.
        QGuiApplication::clipboard()->setText(QString(100'000, u'x'));
        box->paste();
        // Cut into lines of the box's width all the same.
        QVERIFY(laid_out_lines(box).size() > 10);
        box->selectAll();
        // Leaves the box empty, so the paragraph below is wrapped by a box that has already had to
        // break a word.
        box->textCursor().removeSelectedText();
    }
    box->insertPlainText(paragraph_of_words(200));
    // On failure the first 400 characters are printed, with a bar at each line break.
    QVERIFY2(wraps_between_words(box), qPrintable(laid_out_lines(box).join(u'|').left(400)));
}

// The .moc file has to be included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestWindowLayout)
#include "test_window_layout.moc"
