// The access trace: one line `MICROSECONDS in|out 0xPORT 0xVALUE` per port access performed.
// The lines go to a TraceOutput: the file the user named, which the program's start opens
// (card/linux/start/trace_file.h), since opening a path the user chooses safely takes system calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "card/result.h"

class TraceOutput {
  public:
    TraceOutput() = default;
    TraceOutput(const TraceOutput&) = delete;
    TraceOutput& operator=(const TraceOutput&) = delete;
    virtual ~TraceOutput() = default;

    // Appends `line` whole. On failure leaves nothing of it where it can, and says why: the
    // system's words and errno. EAGAIN (a pipe whose reader is not keeping up, which the
    // program does not wait for) means that only this line is lost, and the trace goes on.
    virtual std::optional<Failure> Append(std::string_view line) = 0;
};

class PortTrace {
  public:
    PortTrace() = default;
    PortTrace(const PortTrace&) = delete;
    PortTrace& operator=(const PortTrace&) = delete;
    // Says how many lines were dropped, if any.
    ~PortTrace();
    // Records from now on into `output`; `name` is the file as messages call it.
    void Start(std::unique_ptr<TraceOutput> output, std::string name);
    // The time that the trace's microseconds count from.
    void StartClock() { start_ = std::chrono::steady_clock::now(); }
    // Appends the access's line. The first write that fails is reported once on standard error
    // and ends the trace; the program goes on. A line dropped for a slow reader is counted (the
    // first drop reported at once, the count at the end) and the trace goes on.
    void Record(bool write, int32_t port, uint8_t value);

  private:
    std::unique_ptr<TraceOutput> output_;
    long dropped_ = 0;
    std::string name_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// One trace line, newline included.
std::string FormatTraceLine(int64_t micros, bool write, int32_t port, uint8_t value);
