// SIGTERM, SIGINT and SIGHUP during the diagnosis: the port access in flight completes, the run
// stops at the next pattern, the driving channel is given a word of zeros as at the normal end,
// and the program ends with 128 + the signal. The handler only records the signal and wakes a
// wait on it.
#pragma once

// Installs the handlers, and ignores SIGPIPE and SIGXFSZ: a report written to a closed pipe is
// a failed write the program reports (exit status 2), and a record written past a file size
// limit one the history reports, not a silent death.
void InstallStopSignals();

// The signal received since, or 0.
int StopSignal();

// A descriptor that turns readable once a stop signal has come, for a wait on other input that
// the signal must end (poll it beside that input); -1 when none could be made.
int StopSignalDescriptor();
