#include "card/port_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "card/card_address.h"
#include "card/stderr_report.h"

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

std::string PortTrace::Open(const std::string& path, const SystemCalls& calls) {
    // O_NONBLOCK: a FIFO that nothing reads fails at once (ENXIO) instead of hanging start-up.
    int fd = calls.openFile(
        path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0) {
        const int error = errno;
        std::string why = std::strerror(error);
        if (error == ENXIO) {
            why += ": it is a FIFO that no program is reading; start the reader first";
        }
        return why;
    }
    // Once open, writes wait for a slow reader as they always did: a trace loses no line.
    if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
    path_ = path;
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
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            Stop(n < 0 ? errno : EIO, done);
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void PortTrace::Stop(int error, size_t written) {
    // A line cut short (a full disk, a file size limit) would read as a different access:
    // take its start back out. Only a regular file can; a pipe takes a line whole or not at all.
    bool partLeft = written > 0;
    struct stat info {};
    if (partLeft && ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) {
        off_t end = ::lseek(fd_, 0, SEEK_END);
        partLeft = end < static_cast<off_t>(written) ||
                   ::ftruncate(fd_, end - static_cast<off_t>(written)) != 0;
    }
    ReportOnStderr("cannot write to trace file " + ShownSetting(path_) + " (" +
                   std::strerror(error) + "); the trace stops here" +
                   (partLeft ? ", its last line incomplete" : "") + ", the program goes on");
    ::close(fd_);
    fd_ = -1;
}
