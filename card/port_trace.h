// The access trace: one line `MICROSECONDS in|out 0xPORT 0xVALUE` per port access performed.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

class PortTrace {
  public:
    PortTrace() = default;
    PortTrace(const PortTrace&) = delete;
    PortTrace& operator=(const PortTrace&) = delete;
    ~PortTrace();

    // Opens `path` for appending; on failure returns the reason and stays closed.
    std::string Open(const std::string& path);
    // The time that the trace's microseconds count from.
    void StartClock() { start_ = std::chrono::steady_clock::now(); }
    void Record(bool write, int32_t port, uint8_t value);

  private:
    std::FILE* file_ = nullptr;  // unbuffered: each line is written as it is recorded
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// One trace line, newline included.
std::string FormatTraceLine(int64_t micros, bool write, int32_t port, uint8_t value);
