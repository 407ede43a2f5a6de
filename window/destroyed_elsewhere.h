// Another X client may destroy the window outright (xdotool windowclose, xkill's cousin): the
// window is gone without any close event, and the program would go on stepping the card with
// nothing to show it. This watches for that and ends the program as closing the window does.
#pragma once

#include <QAbstractNativeEventFilter>
#include <functional>

class QWidget;

class DestroyedElsewhere : public QAbstractNativeEventFilter {
  public:
    // Calls `end` once the native window of `window` has been destroyed by someone else.
    DestroyedElsewhere(const QWidget& window, std::function<void()> end);
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

  private:
    const QWidget& window_;
    std::function<void()> end_;
};
