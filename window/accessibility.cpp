#include "window/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>

#include "window/bit_label.h"
#include "window/caption_frame.h"
#include "window/lamp.h"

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

QAccessibleInterface* WindowControls(const QString& className, QObject* object) {
    if (object == nullptr || !object->isWidgetType()) {
        return nullptr;
    }
    if (className == QLatin1String("BitLabel")) {
        return new BitLabelAccessible(static_cast<BitLabel*>(object));
    }
    if (className == QLatin1String("Lamp")) {
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Indicator);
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
