// The access trace: one line `MICROSECONDS in|out 0xPORT 0xVALUE` per port access performed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "card/card_host.h"

class PortTrace {
  public:
    PortTrace() = default;
    PortTrace(const PortTrace&) = delete;
    PortTrace& operator=(const PortTrace&) = delete;
    ~PortTrace();

    // Opens `path` for appending, without waiting for a FIFO's reader; on failure returns the
    // reason and stays closed. From here on a broken pipe is an error to report, not a signal
    // that ends the program.
    std::string Open(const std::string& path, const SystemCalls& calls);
    bool IsOpen() const { return fd_ >= 0; }
    // The time that the trace's microseconds count from.
    void StartClock() { start_ = std::chrono::steady_clock::now(); }
    // Appends the access's line. The first write that fails is reported once on standard error
    // and ends the trace; a line cut short by it is taken back out of a regular file.
    void Record(bool write, int32_t port, uint8_t value);

  private:
    void Stop(int error, size_t written);

    int fd_ = -1;
    std::string path_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// One trace line, newline included.
std::string FormatTraceLine(int64_t micros, bool write, int32_t port, uint8_t value);
