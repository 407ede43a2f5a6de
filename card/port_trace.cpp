#include "card/port_trace.h"

#include <fcntl.h>
#include <unistd.h>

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
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string PortTrace::Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::strerror(errno);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
    return {};
}

void PortTrace::Record(bool write, int32_t port, uint8_t value) {
    if (fd_ < 0) {
        return;
    }
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start_)
                      .count();
    // One unbuffered write per line, so the line is in the file when the access returns.
    std::string line = FormatTraceLine(micros, write, port, value);
    ssize_t done = 0;
    while (done < static_cast<ssize_t>(line.size())) {
        ssize_t n = ::write(fd_, line.data() + done, line.size() - static_cast<size_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += n;
    }
}
