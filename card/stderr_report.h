// Messages for the person at the bench, on standard error, named after the running program.
#pragma once

#include <string>

void ReportOnStderr(const std::string& message);
