// Whether there is a display to show the window on. Without one the toolkit would abort the
// program with advice about reinstalling it; this says what is missing instead, before the
// program does anything else. A display that is named but does not answer (DISPLAY=:99, a
// stale WAYLAND_DISPLAY) counts as missing.
#pragma once

#include <functional>
#include <string>

// Whether a display answers: empty when it does, otherwise why not.
struct DisplayProbes {
    std::function<std::string(const std::string& display)> x11;     // DISPLAY's value
    std::function<std::string(const std::string& socket)> wayland;  // the socket's path
};

// Connects to each. A connection to an X display that answers is kept until
// ReleaseDisplayProbe, which the program calls once the toolkit has connected: an X server with
// no other client resets when its last one leaves.
DisplayProbes RealDisplayProbes();
void ReleaseDisplayProbe();

// Empty when the window can be shown; otherwise one line saying what is missing. The command
// line's -platform, as the toolkit reads it, counts before QT_QPA_PLATFORM.
std::string MissingDisplay(int argc, char** argv);
// The same over `environment`, which looks a variable up (nullptr when unset), the value of
// -platform (nullptr when not given), and `probes`.
std::string MissingDisplay(const std::function<const char*(const char*)>& environment,
                           const char* platformArgument, const DisplayProbes& probes);
