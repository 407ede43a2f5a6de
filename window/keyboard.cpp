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
        option->setFocusPolicy(option->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
    }
}

}  // namespace

void PressOnReturn(QAbstractButton* button) {
    button->installEventFilter(new ReturnPresses(button));
}

void TabIntoSelectedOption(QRadioButton* first, QRadioButton* second) {
    KeepTabOnSelected(first, second);
    for (QRadioButton* option : {first, second}) {
        QObject::connect(option, &QRadioButton::toggled, option,
                         [first, second] { KeepTabOnSelected(first, second); });
    }
}

SpeedSlider::SpeedSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    setInvertedAppearance(true);
    setInvertedControls(true);
    setAccessibleName(QStringLiteral("Speed"));
    describe();
    connect(this, &QSlider::valueChanged, this, [this] {
        if (!isVisible()) {
            describe();  // not painted while hidden, so told here
        }
    });
}

void SpeedSlider::describe() {
    const QString described = QStringLiteral("%1 ms between steps").arg(value());
    if (accessibleDescription() != described) {
        setAccessibleDescription(described);
    }
}

void SpeedSlider::paintEvent(QPaintEvent* event) {
    QSlider::paintEvent(event);
    describe();
}

void SpeedSlider::keyPressEvent(QKeyEvent* event) {
    // Qt's Home and End go to the minimum and maximum whatever the drawing; here the maximum is
    // at the left.
    if (event->modifiers() == Qt::NoModifier &&
        (event->key() == Qt::Key_Home || event->key() == Qt::Key_End)) {
        triggerAction(event->key() == Qt::Key_Home ? SliderToMaximum : SliderToMinimum);
        event->accept();
        return;
    }
    QSlider::keyPressEvent(event);
}
