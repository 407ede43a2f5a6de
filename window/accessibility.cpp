#include "window/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QRadioButton>

#include "window/bit_label.h"
#include "window/caption_frame.h"
#include "window/lamp.h"
#include "window/readout.h"

namespace {

class BitLabelAccessible : public QAccessibleWidget {
  public:
    explicit BitLabelAccessible(BitLabel* label) : QAccessibleWidget(label) {}

    QAccessible::Role role() const override {
        return label()->isCheckable() ? QAccessible::CheckBox : QAccessible::StaticText;
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.checkable = label()->isCheckable();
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
        if ((action == toggleAction() || action == pressAction()) && label()->isCheckable() &&
            label()->isVisible()) {
            emit label()->clicked();
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

  private:
    BitLabel* label() const { return static_cast<BitLabel*>(widget()); }
};

// An option button whose actions are a click, as the mouse's: Qt's own toggles the selection
// without a click, so the mode or channel would change its look but not what the window does.
class OptionAccessible : public QAccessibleWidget {
  public:
    explicit OptionAccessible(QRadioButton* option)
        : QAccessibleWidget(option, QAccessible::RadioButton) {}

    QString text(QAccessible::Text t) const override {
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
        return QStringList{toggleAction(), pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override {
        if (action == toggleAction() || action == pressAction()) {
            if (option()->isEnabled() && option()->isVisible()) {
                option()->click();
            }
            return;
        }
        QAccessibleWidget::doAction(action);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

  private:
    QRadioButton* option() const { return static_cast<QRadioButton*>(widget()); }
};

// A readout is read as a label whose name is its text.
class ReadoutAccessible : public QAccessibleWidget {
  public:
    explicit ReadoutAccessible(Readout* readout)
        : QAccessibleWidget(readout, QAccessible::StaticText) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            return static_cast<Readout*>(widget())->text();
        }
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* WindowControls(const QString& className, QObject* object) {
    if (object == nullptr || !object->isWidgetType()) {
        return nullptr;
    }
    if (className == QLatin1String("BitLabel")) {
        return new BitLabelAccessible(static_cast<BitLabel*>(object));
    }
    if (className == QLatin1String("QRadioButton") && object->parent() != nullptr &&
        object->parent()->inherits("CaptionFrame")) {
        return new OptionAccessible(static_cast<QRadioButton*>(object));
    }
    if (className == QLatin1String("Readout")) {
        return new ReadoutAccessible(static_cast<Readout*>(object));
    }
    if (className == QLatin1String("Lamp")) {
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Graphic);
    }
    if (className == QLatin1String("CaptionFrame")) {
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Grouping);
    }
    return nullptr;
}

}  // namespace

void InstallWindowAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(WindowControls);
        return true;
    }();
    (void)installed;
}
