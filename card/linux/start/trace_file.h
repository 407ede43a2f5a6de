// The access trace's file, as KIVLIB_TRACE names it. The path is the user's to choose, so it is
// opened only once the process holds no capability (a device such as /dev/port is then refused
// by the kernel), without waiting for a FIFO's reader, and with a broken pipe made an error to
// report rather than a signal that ends the program.
#pragma once

#include <memory>
#include <string>

#include "card/linux/card_host.h"
#include "card/port_trace.h"
#include "card/result.h"

// `path` open for appending through `calls`, or why not: a symbolic link, or a file that is not
// the user's own, is refused. Writes never wait: a pipe whose reader does not keep up drops the
// line (PortTrace counts it). A line cut short in a regular file (a full disk, a file size
// limit) is taken back out of it.
Result<std::unique_ptr<TraceOutput>> OpenTraceFile(const std::string& path,
                                                   const SystemCalls& calls);

// Opens the trace file and starts the installed port library's trace (nothing for an empty
// path). A file that cannot be opened is reported on standard error and the program goes on
// without it.
void OpenPortTrace(const std::string& path, const CardHost& host);
