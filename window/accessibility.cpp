/*
 * Tells assistive tools the role, state and text of the window's controls and lets them operate
 * those that can be clicked. InstallWindowAccessibility registers WindowControls with Qt, which
 * calls it with a class name and an object; it returns a new interface for the controls it knows
 * and null for the rest, which leaves those to Qt. The interfaces keep no copy of what a control
 * shows but ask the widget at each query. Press and toggle actions go through the control's
 * clicked signal, so the window reacts as it does to the mouse.
 */
#include "window/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetrics>
#include <QRadioButton>

#include "window/bit_label.h"
#include "window/caption_frame.h"
#include "window/lamp.h"
#include "window/readout.h"

namespace {

// A bit label is a check box while it is checkable and static text otherwise. Role, state and
// actions are worked out at each query, because a label's part changes when the other channel
// starts to drive.
class BitLabelAccessible : public QAccessibleWidget {
  public:
    explicit BitLabelAccessible(BitLabel* label) : QAccessibleWidget(label) {}

    QAccessible::Role role() const override {
        return label()->isCheckable() ? QAccessible::CheckBox : QAccessible::StaticText;
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.checkable = label()->isCheckable();
        // Masked with checkable, so a label that is plain text is not reported as checked,
        // whatever isChecked() returns.
        state.checked = label()->isCheckable() && label()->isChecked();
        return state;
    }
    QStringList actionNames() const override {
        if (!label()->isCheckable() || !label()->isVisible()) {
            return {};
        }
        return {toggleAction(), pressAction()};
    }
    void doAction(const QString& action) override {
        // Repeats the test made in actionNames, since the label may have been hidden or changed
        // its role after the tool asked for the list.
        if ((action == toggleAction() || action == pressAction()) && label()->isCheckable() &&
            label()->isVisible()) {
            // Only the signal is sent; the check state is left to whoever handles the click.
            emit label()->clicked();
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

  private:
    BitLabel* label() const { return static_cast<BitLabel*>(widget()); }
};

// A lamp is a picture named after its line, described "on" or "off" as it shows.
class LampAccessible : public QAccessibleWidget {
  public:
    explicit LampAccessible(Lamp* lamp) : QAccessibleWidget(lamp, QAccessible::Graphic) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Description) {
            return static_cast<Lamp*>(widget())->showsOn() ? QStringLiteral("on")
                                                           : QStringLiteral("off");
        }
        return QAccessibleWidget::text(t);
    }
};

// An option button whose actions are a click, as the mouse's: Qt's own toggles the selection
// without a click, so the mode or channel would change its look but not what the window does.
class OptionAccessible : public QAccessibleWidget {
  public:
    explicit OptionAccessible(QRadioButton* option)
        : QAccessibleWidget(option, QAccessible::RadioButton) {}

    QString text(QAccessible::Text t) const override {
        // A name set on the widget takes precedence; the button's text is used only when there is
        // none.
        if (t == QAccessible::Name && option()->accessibleName().isEmpty()) {
            return option()->text();
        }
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.checkable = true;
        state.checked = option()->isChecked();
        return state;
    }
    QStringList actionNames() const override {
        // The base class's actions stay available after these two, and doAction passes their names
        // on to it.
        return QStringList{toggleAction(), pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override {
        if (action == toggleAction() || action == pressAction()) {
            if (option()->isEnabled() && option()->isVisible()) {
                option()->click();
            }
            // Returns even if the option is disabled or hidden, so a press or toggle is dropped
            // and does not reach the base class.
            return;
        }
        QAccessibleWidget::doAction(action);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

  private:
    QRadioButton* option() const { return static_cast<QRadioButton*>(widget()); }
};

// A readout is a label named after its caption ("Output"), whose text and description are the
// hex it shows.
class ReadoutAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
  public:
    explicit ReadoutAccessible(Readout* readout)
        : QAccessibleWidget(readout, QAccessible::StaticText) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) {
            // The cast is needed because of the two base classes: the caller takes the void
            // pointer as a text interface, and that part of the object lies at a different address
            // from the QAccessibleWidget part.
            return static_cast<QAccessibleTextInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Description) {
            return shown();
        }
        return QAccessibleWidget::text(t);
    }

    // The text, read only, with no selection and no caret.
    QString text(int start, int end) const override {
        const QString all = shown();
        // A negative or too large end means the end of the text, and start is then held between 0
        // and end. For "1000", text(1, 99) gives "000", and a start beyond the end gives an empty
        // string.
        if (end < 0 || end > all.size()) {
            end = static_cast<int>(all.size());
        }
        start = qBound(0, start, end);
        return all.mid(start, end - start);
    }
    int characterCount() const override { return static_cast<int>(shown().size()); }
    // Gives screen coordinates, as the interface requires: the width of the text before the
    // character is added to the widget's left edge. An offset outside the text gives an empty
    // rectangle.
    QRect characterRect(int offset) const override {
        const QString all = shown();
        if (offset < 0 || offset >= all.size()) {
            return {};
        }
        const QFontMetrics metrics(widget()->font());
        const QPoint origin = widget()->mapToGlobal(QPoint(0, 0));
        return {origin.x() + metrics.horizontalAdvance(all.left(offset)), origin.y(),
                metrics.horizontalAdvance(all.at(offset)), metrics.height()};
    }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    void scrollToSubstring(int, int) override {}
    // An empty range at the offset and no attributes: the readout reports no formatting.
    QString attributes(int offset, int* start, int* end) const override {
        *start = *end = offset;
        return {};
    }

  private:
    QString shown() const { return static_cast<Readout*>(widget())->text(); }
};

// The check for null and for widgets comes first, and each static_cast relies on the class name
// matched just before it. Qt takes ownership of the interface returned.
QAccessibleInterface* WindowControls(const QString& className, QObject* object) {
    if (object == nullptr || !object->isWidgetType()) {
        return nullptr;
    }
    if (className == QLatin1String("BitLabel")) {
        return new BitLabelAccessible(static_cast<BitLabel*>(object));
    }
    // Limited to options placed directly in a CaptionFrame; other radio buttons keep Qt's own
    // interface.
    if (className == QLatin1String("QRadioButton") && object->parent() != nullptr &&
        object->parent()->inherits("CaptionFrame")) {
        return new OptionAccessible(static_cast<QRadioButton*>(object));
    }
    if (className == QLatin1String("Readout")) {
        return new ReadoutAccessible(static_cast<Readout*>(object));
    }
    if (className == QLatin1String("Lamp")) {
        return new LampAccessible(static_cast<Lamp*>(object));
    }
    if (className == QLatin1String("CaptionFrame")) {
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Grouping);
    }
    // The program's window is a plain widget, which Qt would present as a client area ("filler"):
    // assistive tools look for a top-level window as a frame, named by its title.
    if (className == QLatin1String("MainWindow") && static_cast<QWidget*>(object)->isWindow()) {
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    }
    return nullptr;
}

}  // namespace

// The static local is initialised once, so repeated calls do not register the factory again.
void InstallWindowAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(WindowControls);
        return true;
    }();
    (void)installed;
}
