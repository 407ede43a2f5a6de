/*
 * Draws a digit over a coloured background and turns mouse and key input into one clicked()
 * signal. Neither input path changes the check state: the label only reports the click, and
 * checked_ follows when setChecked() is called. The setters skip unchanged values, so repeated
 * refreshes neither repaint nor notify assistive tools again. Arrow keys work only once
 * setNeighbours() has linked the row.
 */
#include "window/bit_label.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

BitLabel::BitLabel(const QString& text, const QString& line, QColor background, QWidget* parent)
    : QLabel(parent), background_(background) {
    setTextFormat(Qt::PlainText);
    setText(text);
    setAlignment(Qt::AlignCenter);
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setLineWidth(1);
    setAccessibleName(line);
    setFocusPolicy(Qt::NoFocus);
}

void BitLabel::setBackground(QColor background) {
    if (background != background_) {
        background_ = background;
        update();
    }
}

void BitLabel::setCheckable(bool checkable) {
    if (checkable == checkable_) {
        return;
    }
    checkable_ = checkable;
    // Only the driving channel's labels do anything, so only they take the focus.
    setFocusPolicy(checkable ? Qt::StrongFocus : Qt::NoFocus);
    if (checkable) {
        setAccessibleDescription(QString());  // its check state tells its line
    } else {
        // A label that stops being checkable must not stay checked; this sends its own state event
        // before the one below.
        setChecked(false);
    }
    // The flags in this event name which states changed, not their new values, so checkable is
    // true here even when it was just switched off.
    QAccessible::State changed;
    changed.checkable = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

void BitLabel::setChecked(bool checked) {
    if (checked == checked_) {
        return;
    }
    checked_ = checked;
    QAccessible::State changed;
    changed.checked = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

void BitLabel::showRead(bool one) {
    static const QString kReadsOne = QStringLiteral("reads 1");
    static const QString kReadsZero = QStringLiteral("reads 0");
    const QString& described = one ? kReadsOne : kReadsZero;
    if (accessibleDescription() != described) {
        setAccessibleDescription(described);
    }
}

// Keeps plain pointers without owning them: keyPressEvent() dereferences them, so they must stay
// valid while set. Null marks the end of a row.
void BitLabel::setNeighbours(BitLabel* left, BitLabel* right) {
    left_ = left;
    right_ = right;
}

void BitLabel::paintEvent(QPaintEvent* event) {
    {
        // This painter's scope ends before QLabel paints, since a widget takes one active painter
        // at a time.
        QPainter painter(this);
        painter.fillRect(rect(), background_);
    }
    QLabel::paintEvent(event);  // the border and the digit
    if (hasFocus()) {
        // A dotted ring inside the border, in the digit's colour: visible on every background.
        QPainter painter(this);
        painter.setPen(QPen(palette().color(foregroundRole()), 1, Qt::DotLine));
        // The outline reaches one pixel past the rectangle's width: in a 20-pixel label it covers
        // columns 2 to 17, leaving two free on each side.
        painter.drawRect(rect().adjusted(2, 2, -3, -3));
    }
}

void BitLabel::mousePressEvent(QMouseEvent* event) {
    // Pressing another button while the left is held clears the flag, so that click is dropped.
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

void BitLabel::mouseDoubleClickEvent(QMouseEvent* event) {
    // A double click is one click and then a double-click event, not two clicks: the second
    // press starts nothing.
    pressed_ = false;
    event->accept();
}

void BitLabel::mouseReleaseEvent(QMouseEvent* event) {
    const bool click = pressed_ && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    pressed_ = false;
    event->accept();
    if (click) {
        emit clicked();
    }
}

void BitLabel::keyPressEvent(QKeyEvent* event) {
    if (!checkable_ || event->modifiers() != Qt::NoModifier) {
        QLabel::keyPressEvent(event);
        return;
    }
    BitLabel* next = nullptr;
    switch (event->key()) {
        case Qt::Key_Space:
            // Holding Space clicks once; its repeats are swallowed.
            if (!event->isAutoRepeat()) {
                emit clicked();
            }
            return;
        case Qt::Key_Left:
            next = left_;
            break;
        case Qt::Key_Right:
            next = right_;
            break;
        default:
            QLabel::keyPressEvent(event);
            return;
    }
    if (next != nullptr && next->isVisible() && next->isCheckable()) {
        next->setFocus(event->key() == Qt::Key_Left ? Qt::BacktabFocusReason : Qt::TabFocusReason);
    }
}
