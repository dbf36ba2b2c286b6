#include "form_widgets.h"

#include <QHelpEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTextBlock>
#include <QToolTip>

using namespace Qt::StringLiterals;

namespace {

constexpr int text_box_columns = 70;
constexpr int text_box_lines = 10;
// Qt wraps a word longer than a line at word boundaries in time that grows with
// the square of the word's length, as it looks for the word's end again on each
// line: a megabyte without a space takes minutes. Wrapping anywhere takes time
// in proportion to the text; up to this length both take about the same.
constexpr qsizetype longest_word_wrapped_whole = 1000;
// Space between a drop-down's edit field and its text: one pixel each side when
// drawn as a label, two for the line edit of an editable one.
constexpr int combo_text_inset = 2;

// Shows `whole` as the tooltip when the widget had to cut it; otherwise no tooltip.
void tip_whole_text(QWidget *widget, QEvent *event, const QString &whole, bool cut)
{
    if (cut) {
        QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), whole, widget);
    } else {
        QToolTip::hideText();
        event->ignore();
    }
}

bool is_ctrl_tab(const QKeyEvent *event)
{
    return event->key() == Qt::Key_Tab && event->modifiers() == Qt::ControlModifier;
}

bool has_overlong_word(QStringView text)
{
    qsizetype word = 0;
    for (const QChar c : text) {
        word = c.isSpace() ? 0 : word + 1;
        if (word > longest_word_wrapped_whole)
            return true;
    }
    return false;
}

// From `first` to `last`, both included.
bool any_overlong_word(const QTextBlock &first, const QTextBlock &last)
{
    for (QTextBlock block = first; block.isValid(); block = block.next()) {
        if (has_overlong_word(block.text()))
            return true;
        if (block == last)
            break;
    }
    return false;
}

} // namespace

int chars_wide(const QWidget *w, int n)
{
    return w->fontMetrics().averageCharWidth() * n;
}

FreeTextBox::FreeTextBox()
{
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Were the bar to come and go, the text would be wrapped again at the new
    // width each time: once more for a whole megabyte pasted on one line.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Ligatures and kerning are the only shaping that Latin and Chinese text
    // have; without them a megabyte on one line is laid out in two thirds of
    // the time. Scripts that cannot do without shaping still get it.
    QFont unshaped = font();
    unshaped.setStyleStrategy(QFont::PreferNoShaping);
    setFont(unshaped);
    // Typed, set or undone text: emitted before the document lays out what changed.
    connect(document(), &QTextDocument::contentsChange, this,
            [this](int from, int, int added) { fit_wrap_to_change(from, added); });
}

void FreeTextBox::fit_wrap_to_change(int from, int added)
{
    const QTextDocument *doc = document();
    const bool anywhere = wordWrapMode() == QTextOption::WrapAnywhere;
    if (!anywhere && any_overlong_word(doc->findBlock(from), doc->findBlock(from + added)))
        setWordWrapMode(QTextOption::WrapAnywhere);
    else if (anywhere && !any_overlong_word(doc->firstBlock(), doc->lastBlock()))
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
}

void FreeTextBox::insertFromMimeData(const QMimeData *source)
{
    // Decided before the text goes in: a change of mode lays out the whole
    // document again, which would be twice more for a megabyte on one line.
    if (source->hasText() && has_overlong_word(source->text()))
        setWordWrapMode(QTextOption::WrapAnywhere);
    QPlainTextEdit::insertFromMimeData(source);
}

bool FreeTextBox::event(QEvent *event)
{
    // Taken before any shortcut of the window can claim it.
    if (event->type() == QEvent::ShortcutOverride && is_ctrl_tab(static_cast<QKeyEvent *>(event))) {
        event->accept();
        return true;
    }
    return QPlainTextEdit::event(event);
}

void FreeTextBox::keyPressEvent(QKeyEvent *event)
{
    if (is_ctrl_tab(event) && !isReadOnly()) {
        insertPlainText(u"\t"_s);
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

QSize FreeTextBox::sizeHint() const
{
    const QMargins m = contentsMargins();
    return {chars_wide(this, text_box_columns) + m.left() + m.right()
                + verticalScrollBar()->sizeHint().width(),
            fontMetrics().lineSpacing() * text_box_lines + m.top() + m.bottom()
                + 2 * int(document()->documentMargin())};
}

FittingComboBox::FittingComboBox(int least_digits, int hint_digits)
    : least_digits_(least_digits), hint_digits_(hint_digits)
{
}

int FittingComboBox::width_for(int chars) const
{
    // Characters are counted in digits, the texts here being numbers and device
    // names. The width is the same whether the box takes typed text or not, so
    // the window's minimum does not move after a close.
    QStyleOptionComboBox option;
    initStyleOption(&option);
    option.rect = QRect(0, 0, 1000, 100);
    int frame = 0;
    for (const bool editable : {false, true}) {
        option.editable = editable;
        const QRect field =
            style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
        frame = qMax(frame, option.rect.width() - field.width());
    }
    return frame + 2 * combo_text_inset + fontMetrics().horizontalAdvance(QString(chars, u'0'));
}

QSize FittingComboBox::minimumSizeHint() const
{
    return {width_for(least_digits_), QComboBox::minimumSizeHint().height()};
}

QSize FittingComboBox::sizeHint() const
{
    return {width_for(hint_digits_), QComboBox::sizeHint().height()};
}

int FittingComboBox::text_room() const
{
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    return field.width() - 2 * combo_text_inset;
}

QString FittingComboBox::shown_text() const
{
    return fontMetrics().elidedText(currentText(), Qt::ElideMiddle, text_room());
}

bool FittingComboBox::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        const QString whole = currentText();
        tip_whole_text(this, event, whole, fontMetrics().horizontalAdvance(whole) > text_room());
        return true;
    }
    return QComboBox::event(event);
}

void FittingComboBox::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    if (!isEditable())
        option.currentText = shown_text();
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

QRect StatusLine::text_rect() const
{
    QRect r = contentsRect().marginsRemoved(QMargins(margin(), margin(), margin(), margin()));
    // As QLabel does: a framed label without an indent of its own keeps half an x from the frame.
    const int left =
        indent() >= 0 ? indent() : (frameWidth() > 0 ? fontMetrics().horizontalAdvance(u'x') / 2 : 0);
    r.setLeft(r.left() + left);
    return r;
}

QString StatusLine::shown_text() const
{
    return fontMetrics().elidedText(text(), Qt::ElideRight, text_rect().width());
}

QSize StatusLine::minimumSizeHint() const
{
    const int frame = 2 * frameWidth() + 2 * margin() + fontMetrics().horizontalAdvance(u'x');
    return {frame + fontMetrics().horizontalAdvance(QString(u'\u2026')),
            2 * frameWidth() + 2 * margin() + fontMetrics().height()};
}

bool StatusLine::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        tip_whole_text(this, event, text(), shown_text() != text());
        return true;
    }
    return QLabel::event(event);
}

void StatusLine::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    drawFrame(&painter);
    style()->drawItemText(&painter, text_rect(), int(alignment()), palette(), isEnabled(), shown_text(),
                          foregroundRole());
}

QSize CanvasFrame::minimumSizeHint() const
{
    QSize size = QScrollArea::minimumSizeHint();
    if (const QWidget *form = widget())
        size.setWidth(qMax(size.width(),
                           form->minimumSizeHint().width() + verticalScrollBar()->sizeHint().width()
                               + 2 * frameWidth()));
    return size;
}
