// Whether there is a display to show the window on. Without one the toolkit would abort the
// program with advice about reinstalling it; this says what is missing instead, before the
// program does anything else.
#pragma once

#include <functional>
#include <string>

// Empty when the window can be shown; otherwise one line saying what is missing.
std::string MissingDisplay();
// The same over `environment`, which looks a variable up (nullptr when unset).
std::string MissingDisplay(const std::function<const char*(const char*)>& environment);
