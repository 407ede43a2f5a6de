// Whether there is a display to show the window on. Without one the toolkit would abort the
// program with advice about reinstalling it; this says what is missing instead, before the
// program does anything else.
#pragma once

#include <functional>
#include <string>

// Empty when the window can be shown; otherwise one line saying what is missing. The command
// line's -platform, as the toolkit reads it, counts before QT_QPA_PLATFORM.
std::string MissingDisplay(int argc, char** argv);
// The same over `environment`, which looks a variable up (nullptr when unset), and the value of
// -platform (nullptr when not given).
std::string MissingDisplay(const std::function<const char*(const char*)>& environment,
                           const char* platformArgument = nullptr);
