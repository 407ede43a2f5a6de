// The window program's own two options, answered before anything else (no display needed):
// --help (or -h) and --version. Every other argument is the toolkit's.
#pragma once

#include <string>

// The text for --help or --version when one of them is among the arguments, else empty.
std::string WindowUsageAnswer(int argc, char** argv);

std::string WindowUsage();
std::string WindowVersion();
