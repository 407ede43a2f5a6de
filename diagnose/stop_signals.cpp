#include "diagnose/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "signals/signals.h"

namespace {

volatile std::sig_atomic_t received = 0;
// Written to by the handler, so that a wait on other input can wait on it too.
int wake[2] = {-1, -1};

void Record(int signal) {
    if (received == 0) {
        received = signal;
    }
    const int saved = errno;
    if (wake[1] >= 0) {
        const ssize_t ignored = ::write(wake[1], "", 1);
        static_cast<void>(ignored);  // a full pipe already wakes its reader
    }
    errno = saved;
}

}  // namespace

void InstallStopSignals() {
    if (wake[0] < 0 && ::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        wake[0] = wake[1] = -1;
    }
    CatchEndSignals(Record);
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit reached while the record is written is a write that fails (EFBIG),
    // which the history reports, not a death that takes the verdict with it.
    std::signal(SIGXFSZ, SIG_IGN);
}

int StopSignal() {
    return received;
}

int StopSignalDescriptor() {
    return wake[0];
}
