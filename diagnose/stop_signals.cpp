#include "diagnose/stop_signals.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

volatile std::sig_atomic_t received = 0;

void Record(int signal) {
    if (received == 0) {
        received = signal;
    }
}

}  // namespace

void InstallStopSignals() {
    struct sigaction action {};
    action.sa_handler = Record;
    sigemptyset(&action.sa_mask);
    // A system call the signal interrupts carries on: the access in flight completes.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit reached while the record is written is a write that fails (EFBIG),
    // which the history reports, not a death that takes the verdict with it.
    std::signal(SIGXFSZ, SIG_IGN);
}

int StopSignal() {
    return received;
}

std::string StopSignalName(int signal) {
    // The C library's own table of names: "SIGTERM" for SIGTERM.
    const char* abbreviation = ::sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "a signal";
}
