/*
 * Reads and writes text through whichever widget the variant holds, keeping no copy of its own.
 */
#include "text_var.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

namespace {
// Merges several lambdas into one callable, so std::visit runs the one matching the held pointer;
// a control type without a lambda fails to compile.
template <class... F> struct Overload : F... {
    using F::operator()...;
};
template <class... F> Overload(F...) -> Overload<F...>;
} // namespace

QString TextVar::get() const
{
    return std::visit(Overload{
                          [](QLineEdit *e) { return e->text(); },
                          [](QComboBox *c) { return c->currentText(); },
                          [](QLabel *l) { return l->text(); },
                      },
                      control_);
}

void TextVar::set(const QString &text) const
{
    std::visit(Overload{
                   [&](QLineEdit *e) { e->setText(text); },
                   // Selects the matching choice, or sets the typed text when editable.
                   [&](QComboBox *c) { c->setCurrentText(text); },
                   [&](QLabel *l) {
                       l->setText(text);
                       // Keeps the name given to screen readers equal to the visible text.
                       l->setAccessibleName(text);
                   },
               },
               control_);
}
