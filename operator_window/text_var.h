#pragma once

#include <QString>

#include <variant>

class QComboBox;
class QLabel;
class QLineEdit;

// The text value of one control, read and written through the control
// itself so there is a single source of truth.
class TextVar {
public:
    using Control = std::variant<QLineEdit *, QComboBox *, QLabel *>;

    explicit TextVar(Control control) : control_(control) {}

    QString get() const;
    void set(const QString &text) const;

private:
    Control control_;
};
