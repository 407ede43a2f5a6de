#include "card/stderr_report.h"

#include <errno.h>

#include <cstdio>

void ReportOnStderr(const std::string& message) {
    // Both the window and the diagnosis program report through the same port library.
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
}
