// SIGTERM, SIGINT and SIGHUP end the window as END!!! does: at once, with status 0, and nothing
// more written to the card. The handler only writes the signal's number into a pipe; the
// window's thread reads it between events, so a step in progress completes first.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

class EndSignals : public QObject {
    Q_OBJECT
  public:
    // Installs the handlers, once, first thing in main: a signal that comes before the window is
    // up waits in the pipe. False when the pipe cannot be made (the signals then end the program
    // as they always do).
    static bool Catch();

    // From now on a caught signal calls `end` on this thread, with the signal's name
    // ("SIGTERM"). A signal caught before is handled at the first turn of the event loop.
    explicit EndSignals(std::function<void(const char* name)> end, QObject* parent = nullptr);
    ~EndSignals() override;
    EndSignals(const EndSignals&) = delete;
    EndSignals& operator=(const EndSignals&) = delete;

  private:
    void readSignal();

    std::function<void(const char*)> end_;
    QSocketNotifier* notifier_ = nullptr;
};
