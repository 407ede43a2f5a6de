/*
 * Watches the raw xcb events for the destruction of one window and calls the given callback when
 * it comes. Every event is still passed on to Qt.
 */
#include "window/destroyed_elsewhere.h"

#include <xcb/xcb.h>

#include <QWidget>

DestroyedElsewhere::DestroyedElsewhere(const QWidget& window, std::function<void()> end)
    : window_(window), end_(std::move(end)) {}

bool DestroyedElsewhere::nativeEventFilter(const QByteArray& eventType, void* message,
                                           qintptr* result) {
    (void)result;
    if (eventType != "xcb_generic_event_t") {
        return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The mask drops the bit that marks an event sent by a client, so 0x91 matches as 0x11 does.
    if ((event->response_type & 0x7F) != XCB_DESTROY_NOTIFY) {
        return false;
    }
    const auto* destroyed = static_cast<const xcb_destroy_notify_event_t*>(message);
    // The program never destroys its own window while it runs: it ends instead.
    const WId own = window_.internalWinId();
    if (own != 0 && destroyed->window == own) {
        end_();
    }
    return false;
}
