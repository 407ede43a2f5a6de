/*
 * Adds key handling to buttons from outside, with an event filter for Return and with focus
 * policies that follow the checked option.
 */
#include "window/keyboard.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QRadioButton>

namespace {

class ReturnPresses : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) {
            return false;
        }
        const auto* key = static_cast<QKeyEvent*>(event);
        // Keypad Enter carries KeypadModifier, so that one is let through; a held key's repeats do
        // not click again.
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
            (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || key->isAutoRepeat()) {
            return false;
        }
        auto* button = static_cast<QAbstractButton*>(watched);
        if (button->isEnabled()) {
            button->click();
        }
        return true;
    }
};

void KeepTabOnSelected(QRadioButton* first, QRadioButton* second) {
    for (QRadioButton* option : {first, second}) {
        // ClickFocus keeps the unselected option out of the Tab order while a click can still
        // focus it.
        option->setFocusPolicy(option->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
    }
}

}  // namespace

void PressOnReturn(QAbstractButton* button) {
    button->installEventFilter(new ReturnPresses(button));
}

void TabIntoSelectedOption(QRadioButton* first, QRadioButton* second) {
    // Set once here, since toggled reports only later changes.
    KeepTabOnSelected(first, second);
    for (QRadioButton* option : {first, second}) {
        QObject::connect(option, &QRadioButton::toggled, option,
                         [first, second] { KeepTabOnSelected(first, second); });
    }
}
