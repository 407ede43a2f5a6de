/*
 * Formats each access as one line and hands it straight to the output, whose answer steers the
 * trace: success continues, a full pipe counts a lost line, and another failure ends it. An empty
 * `output_` means no tracing, both before Start and after such a failure.
 */
#include "card/port_trace.h"

#include <cerrno>
#include <cstdio>

#include "card/messages.h"
#include "card/stderr_report.h"

std::string FormatTraceLine(int64_t micros, bool write, int32_t port, uint8_t value) {
    char line[64];
    // The longest line is 41 characters, so the buffer never cuts it and `length` is its true
    // size. 1500 microseconds, a read of port 0x300 and value 5 give "1500 in 0x300 0x05".
    int length =
        std::snprintf(line, sizeof line, "%lld %s 0x%03x 0x%02x\n", static_cast<long long>(micros),
                      write ? "out" : "in", static_cast<unsigned>(port), value);
    return std::string(line, static_cast<size_t>(length));
}

PortTrace::~PortTrace() {
    if (dropped_ > 0) {
        ReportOnStderr("trace file " + ShownSetting(name_) + ": " + std::to_string(dropped_) +
                       " line" + (dropped_ == 1 ? " was" : "s were") +
                       " dropped, its reader not keeping up");
    }
}

// Neither the clock nor the drop count is reset here.
void PortTrace::Start(std::unique_ptr<TraceOutput> output, std::string name) {
    output_ = std::move(output);
    name_ = std::move(name);
}

void PortTrace::Record(bool write, int32_t port, uint8_t value) {
    if (!output_) {
        return;
    }
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start_)
                      .count();
    // The output writes the line at once: it is in the file when the access returns.
    std::optional<Failure> failed = output_->Append(FormatTraceLine(micros, write, port, value));
    if (!failed) {
        return;
    }
    // POSIX allows the two numbers to differ, so both are tested.
    if (failed->errnum == EAGAIN || failed->errnum == EWOULDBLOCK) {
        if (dropped_++ == 0) {
            ReportOnStderr("trace file " + ShownSetting(name_) +
                           ": its reader is not keeping up; lines that do not fit are dropped "
                           "(and counted at the end) rather than the program wait for it");
        }
        return;
    }
    ReportOnStderr("cannot write to trace file " + ShownSetting(name_) + " (" + failed->error +
                   "); the trace stops here, the program goes on");
    // Releasing the output makes later calls return at the top, which is what keeps this report to
    // one.
    output_.reset();
}
