#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QString>

// The form's own widgets: sized in characters rather than by the style's padding,
// and never widened by what they show. What does not fit is elided and shown whole
// in a tooltip.

// Width of n average characters, for controls sized in characters.
int chars_wide(const QWidget *w, int n);

// The free-text box. It starts at a given size in characters and lines, then
// grows with its group. Tab and Shift+Tab move the focus on, as everywhere in the
// form, and Ctrl+Tab types a tab, as in the edit box of a Windows dialog. It wraps
// at word boundaries, but anywhere while it holds a word too long to wrap whole.
class FreeTextBox : public QPlainTextEdit {
    Q_OBJECT

public:
    FreeTextBox();

    QSize sizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void insertFromMimeData(const QMimeData *source) override;

private:
    void fit_wrap_to_change(int from, int added);
};

// A drop-down with room for at least `least_digits` digits of text and `hint_digits` to begin with.
class FittingComboBox : public QComboBox {
    Q_OBJECT

public:
    FittingComboBox(int least_digits, int hint_digits);

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;
    // The current text as drawn while the box takes no typed text: elided in the
    // middle when it is wider than the box.
    QString shown_text() const;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    int text_room() const;
    int width_for(int chars) const;

    int least_digits_;
    int hint_digits_;
};

// The status line: one line across the window whatever its text, elided at the right.
class StatusLine : public QLabel {
    Q_OBJECT

public:
    QSize minimumSizeHint() const override;
    QString shown_text() const;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QRect text_rect() const;
};

// The scroll area around the form: never narrower than the form needs, as low as the style allows.
class CanvasFrame : public QScrollArea {
    Q_OBJECT

public:
    QSize minimumSizeHint() const override;
};
