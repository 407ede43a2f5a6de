// Whether there is a display to show the window on. Without one the toolkit would abort the
// program with advice about reinstalling it; this says what is missing instead, before the
// program does anything else. A display that is named but does not answer (DISPLAY=:99, a
// stale WAYLAND_DISPLAY) counts as missing.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "card/result.h"

// Whether a display answers: nothing when it does, otherwise why not.
struct DisplayProbes {
    std::function<std::optional<Failure>(const std::string& display)> x11;     // DISPLAY's value
    std::function<std::optional<Failure>(const std::string& socket)> wayland;  // its socket
};

// Connects to each. A connection to an X display that answers is kept until
// ReleaseDisplayProbe, which the program calls once the toolkit has connected: an X server with
// no other client resets when its last one leaves.
DisplayProbes RealDisplayProbes();
void ReleaseDisplayProbe();

// Nothing when the window can be shown; otherwise one line saying what is missing. The command
// line's -platform, as the toolkit reads it, counts before QT_QPA_PLATFORM.
std::optional<Failure> MissingDisplay(int argc, char** argv);
// The same over `environment`, which looks a variable up (nullptr when unset), the value of
// -platform (nullptr when not given), and `probes`.
std::optional<Failure> MissingDisplay(const std::function<const char*(const char*)>& environment,
                                      const char* platformArgument, const DisplayProbes& probes);
