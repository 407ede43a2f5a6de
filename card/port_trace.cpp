#include "card/port_trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

std::string FormatTraceLine(int64_t micros, bool write, int32_t port, uint8_t value) {
    char line[64];
    int length =
        std::snprintf(line, sizeof line, "%lld %s 0x%03x 0x%02x\n", static_cast<long long>(micros),
                      write ? "out" : "in", static_cast<unsigned>(port), value);
    return std::string(line, static_cast<size_t>(length));
}

PortTrace::~PortTrace() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

std::string PortTrace::Open(const std::string& path) {
    // "e": close-on-exec, so no program started later inherits the trace.
    std::FILE* file = std::fopen(path.c_str(), "ae");
    if (file == nullptr) {
        return std::strerror(errno);
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    if (file_ != nullptr) {
        std::fclose(file_);
    }
    file_ = file;
    return {};
}

void PortTrace::Record(bool write, int32_t port, uint8_t value) {
    if (file_ == nullptr) {
        return;
    }
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start_)
                      .count();
    // Unbuffered: the line is in the file when the access returns.
    std::string line = FormatTraceLine(micros, write, port, value);
    std::fwrite(line.data(), 1, line.size(), file_);
}
