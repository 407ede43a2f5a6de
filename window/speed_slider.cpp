#include "window/speed_slider.h"

#include <QKeyEvent>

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
