#include "diagnose/stop_signals.h"

#include <csignal>

#include "signals/signals.h"

namespace {

volatile std::sig_atomic_t received = 0;

void Record(int signal) {
    if (received == 0) {
        received = signal;
    }
}

}  // namespace

void InstallStopSignals() {
    CatchEndSignals(Record);
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit reached while the record is written is a write that fails (EFBIG),
    // which the history reports, not a death that takes the verdict with it.
    std::signal(SIGXFSZ, SIG_IGN);
}

int StopSignal() {
    return received;
}
