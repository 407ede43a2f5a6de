// Joins a window's repaints to the display's frames. A running test changes lamps and readouts up
// to a thousand times a second, while a screen shows some sixty pictures a second: each repaint
// request that comes within a frame of the last repaint is held back until that frame has passed,
// and then every change made meanwhile is painted at once. So the window shows the latest step at
// most one frame late, paints every step of a test slower than the frames, and costs nothing
// while nothing changes.
//
// The pacer keeps the list of what has changed since the last frame: a control that changes far
// more often than it can be seen (a lamp, a readout) is a PacedWidget, which marks itself dirty;
// at the frame the pacer repaints each dirty one that looks other than it last painted.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <vector>

class PacedWidget;

class FramePacer : public QObject {
    Q_OBJECT
  public:
    // Paces the repaints of `window`, a top-level widget; the pacer is the window's child.
    explicit FramePacer(QWidget* window);

    // The time between two frames of the window's screen, in nanoseconds (60 Hz when the screen
    // does not tell).
    qint64 frameNanoseconds() const;
    // The number of repaints let through so far.
    long repaints() const { return repaints_; }

    // `widget` has changed: it is repainted at the display's next frame, from the event loop and
    // never within the caller's handler, if it then looks other than it last painted.
    void markDirty(PacedWidget* widget);
    void forget(PacedWidget* widget);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void requestFrame();
    void releaseHeldRepaint();
    void repaintDirty();
    qint64 nanosecondsUntilFrame() const;

    QWidget* window_;
    QElapsedTimer sinceRepaint_;
    QTimer heldRepaint_;
    bool releasing_ = false;
    long repaints_ = 0;
    std::vector<PacedWidget*> dirty_;
};

// A control whose repaints wait for the display's frames. Without a pacer it repaints at each
// change.
class PacedWidget : public QWidget {
    Q_OBJECT
  public:
    PacedWidget(FramePacer* pacer, QWidget* parent);
    ~PacedWidget() override;

  protected:
    // What the widget shows has changed.
    void markDirty();
    // Whether the widget now looks other than it did when it last painted: a lamp lit and dark
    // again within one frame is not repainted.
    virtual bool changedSincePainted() const = 0;

  private:
    friend class FramePacer;
    QPointer<FramePacer> pacer_;
    bool dirty_ = false;  // in the pacer's list
};

// The refresh rate a screen reports, in frames per second, or 60 when it reports none that could
// be real.
double FramesPerSecond(double reportedRate);
