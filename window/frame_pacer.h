// Joins a window's repaints to the display's frames. A running test changes lamps and readouts up
// to a thousand times a second, while a screen shows some sixty pictures a second: each repaint
// request that comes within a frame of the last repaint is held back until that frame has passed,
// and then every change made meanwhile is painted at once. So the window shows the latest step at
// most one frame late, paints every step of a test slower than the frames, and costs nothing
// while nothing changes.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QWidget;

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

    // For a control that changes far more often than it can be seen (a lamp): asks for
    // frame() at the display's next frame, emitted from the event loop, never within the
    // caller's handler. The control repaints then, and only if it looks different from what
    // it last painted.
    void requestFrame();

  signals:
    // The display's frame has come: what is to be painted in it is marked now.
    void frame();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void releaseHeldRepaint();
    qint64 nanosecondsUntilFrame() const;

    QWidget* window_;
    QElapsedTimer sinceRepaint_;
    QTimer heldRepaint_;
    bool releasing_ = false;
    long repaints_ = 0;
};

// The refresh rate a screen reports, in frames per second, or 60 when it reports none that could
// be real.
double FramesPerSecond(double reportedRate);
