#include "window/frame_pacer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QScreen>
#include <algorithm>
#include <cmath>

double FramesPerSecond(double reportedRate) {
    // Some servers (a virtual framebuffer, a remote display) report nothing or nonsense.
    if (!std::isfinite(reportedRate) || reportedRate < 1.0 || reportedRate > 1000.0) {
        return 60.0;
    }
    return reportedRate;
}

FramePacer::FramePacer(QWidget* window) : QObject(window), window_(window) {
    heldRepaint_.setSingleShot(true);
    heldRepaint_.setTimerType(Qt::PreciseTimer);
    connect(&heldRepaint_, &QTimer::timeout, this, &FramePacer::releaseHeldRepaint);
    window_->installEventFilter(this);
    // Two rows of 24 lamps and two readouts: the list never grows while a test runs.
    dirty_.reserve(64);
}

qint64 FramePacer::frameNanoseconds() const {
    const QScreen* screen = window_->screen();
    const double rate = FramesPerSecond(screen != nullptr ? screen->refreshRate() : 0.0);
    return static_cast<qint64>(std::llround(1e9 / rate));
}

qint64 FramePacer::nanosecondsUntilFrame() const {
    if (!sinceRepaint_.isValid()) {
        return 0;
    }
    return std::max<qint64>(0, frameNanoseconds() - sinceRepaint_.nsecsElapsed());
}

void FramePacer::markDirty(PacedWidget* widget) {
    if (widget->dirty_) {
        return;
    }
    widget->dirty_ = true;
    dirty_.push_back(widget);
    requestFrame();
}

void FramePacer::forget(PacedWidget* widget) {
    if (widget->dirty_) {
        widget->dirty_ = false;
        dirty_.erase(std::remove(dirty_.begin(), dirty_.end(), widget), dirty_.end());
    }
}

void FramePacer::requestFrame() {
    if (!heldRepaint_.isActive()) {
        heldRepaint_.start(static_cast<int>((nanosecondsUntilFrame() + 999'999) / 1'000'000));
    }
}

void FramePacer::repaintDirty() {
    // update() only marks an area for this frame's repaint; nothing here adds to the list.
    for (PacedWidget* widget : dirty_) {
        widget->dirty_ = false;
        if (widget->changedSincePainted()) {
            widget->update();
        }
    }
    dirty_.clear();
}

bool FramePacer::eventFilter(QObject* watched, QEvent* event) {
    // Qt asks for a repaint of everything marked dirty with one update request to the top-level
    // widget; until that request is handled, further changes only add to the dirty area.
    if (watched != window_ || event->type() != QEvent::UpdateRequest || releasing_) {
        return false;
    }
    if (nanosecondsUntilFrame() == 0) {
        heldRepaint_.stop();  // this is the frame
        sinceRepaint_.start();
        ++repaints_;
        repaintDirty();  // joins this repaint
        return false;
    }
    requestFrame();
    return true;  // held back: released when the frame has come
}

void FramePacer::releaseHeldRepaint() {
    sinceRepaint_.start();
    ++repaints_;
    releasing_ = true;
    repaintDirty();
    // What the frame marked may have posted a request of its own: it is handled here, with the
    // rest, rather than later as a frame of its own.
    QCoreApplication::sendPostedEvents(window_, QEvent::UpdateRequest);
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(window_, &request);
    releasing_ = false;
}

PacedWidget::PacedWidget(FramePacer* pacer, QWidget* parent) : QWidget(parent), pacer_(pacer) {}

PacedWidget::~PacedWidget() {
    if (pacer_ != nullptr) {
        pacer_->forget(this);
    }
}

void PacedWidget::markDirty() {
    if (dirty_) {
        return;  // already waiting for the frame: a running test's usual case
    }
    if (pacer_ != nullptr) {
        pacer_->markDirty(this);
    } else {
        update();
    }
}
