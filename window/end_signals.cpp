/*
 * Carries signals from their handler to the event loop through one process-wide pipe: WriteSignal
 * puts in a byte, and a notifier on the read end calls readSignal. Catch must succeed before an
 * EndSignals is constructed, or that object never watches the pipe.
 */
#include "window/end_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

#include "signals/signals.h"

namespace {

int signalPipe[2] = {-1, -1};

void WriteSignal(int signal) {
    // The write may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a signal to end on: losing this one changes nothing.
    (void)!::write(signalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

bool EndSignals::Catch() {
    if (signalPipe[0] >= 0) {
        return true;
    }
    // Non-blocking, so that a full pipe cannot hang the handler.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        signalPipe[0] = signalPipe[1] = -1;
        return false;
    }
    CatchEndSignals(WriteSignal);
    return true;
}

EndSignals::EndSignals(std::function<void(const char*)> end, QObject* parent)
    : QObject(parent), end_(std::move(end)) {
    if (signalPipe[0] < 0) {
        return;
    }
    notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &EndSignals::readSignal);
}

EndSignals::~EndSignals() = default;

void EndSignals::readSignal() {
    unsigned char byte = 0;
    if (::read(signalPipe[0], &byte, 1) == 1 && end_) {
        end_(SignalName(byte).c_str());
    }
}
