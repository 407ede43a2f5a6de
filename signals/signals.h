// The signals that ask a program to end (SIGTERM, SIGINT, SIGHUP), caught the one way both
// programs catch them, and a signal's name as both programs say it. The handler itself is each
// program's own: the window's writes into a pipe, the diagnosis's records the signal.
#pragma once

#include <csignal>
#include <cstring>
#include <initializer_list>
#include <string>

// Installs `handler` for SIGTERM, SIGINT and SIGHUP. A system call the signal interrupts carries
// on (SA_RESTART): the port access in flight completes.
inline void CatchEndSignals(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
}

// "SIGTERM", from the C library's own table of names; "a signal" for a number with none.
inline std::string SignalName(int signal) {
    const char* abbreviation = ::sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "a signal";
}
