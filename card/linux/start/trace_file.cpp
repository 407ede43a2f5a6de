#include "card/linux/start/trace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "card/messages.h"
#include "card/port_library.h"
#include "card/stderr_report.h"

namespace {

class TraceFile : public TraceOutput {
  public:
    explicit TraceFile(int fd) : fd_(fd) {}
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;
    ~TraceFile() override { ::close(fd_); }

    std::optional<Failure> Append(std::string_view line) override {
        size_t done = 0;
        while (done < line.size()) {
            ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A pipe takes a line this short whole or not at all: a full one drops it.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && done == 0) {
                const int error = errno;
                return Failure{std::strerror(error), error};
            }
            if (n <= 0) {
                // Not a line dropped whatever the errno was: the trace stops.
                const int error = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK ? errno : EIO;
                return Failure{std::string(std::strerror(error)) +
                                   (TakeBack(done) ? "" : "; its last line is left incomplete"),
                               error};
            }
            done += static_cast<size_t>(n);
        }
        return std::nullopt;
    }

  private:
    // A line cut short would read as a different access: its start is taken back out. Only a
    // regular file can; a pipe takes a line whole or not at all.
    bool TakeBack(size_t written) const {
        if (written == 0) {
            return true;
        }
        struct stat info {};
        if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
            return false;
        }
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        return end >= static_cast<off_t>(written) &&
               ::ftruncate(fd_, end - static_cast<off_t>(written)) == 0;
    }

    int fd_;
};

}  // namespace

Result<std::unique_ptr<TraceOutput>> OpenTraceFile(const std::string& path,
                                                   const SystemCalls& calls) {
    // O_NONBLOCK: a FIFO that nothing reads fails at once (ENXIO) instead of hanging start-up.
    // O_NOFOLLOW: a link planted where the user's trace goes must not lead it into some other
    // file (root's trace, through a link in another user's folder, into /etc/shadow).
    int fd = calls.openFile(
        path.c_str(),
        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0644);
    if (fd < 0) {
        const int error = errno;
        std::string why = std::strerror(error);
        if (error == ENXIO) {
            why += ": it is a FIFO that no program is reading; start the reader first";
        } else if (error == ELOOP) {
            why = "it is a symbolic link, which the trace does not follow; name the file itself";
        }
        return Failure{why};
    }
    // A file that was there already is written only when it is the user's own: nothing is
    // appended to another user's file, whatever its mode lets through (root's included). A
    // device such as /dev/null belongs to no user in that sense; its mode decides, and /dev/port
    // is out of reach once the capabilities are gone.
    struct stat info {};
    if (calls.fstat(fd, &info) != 0) {
        const int error = errno;
        calls.close(fd);
        return Failure{std::string("cannot examine it: ") + std::strerror(error)};
    }
    if (const uid_t user = calls.getuid(); !S_ISCHR(info.st_mode) && info.st_uid != user) {
        calls.close(fd);
        return Failure{"it is owned by user " + std::to_string(info.st_uid) +
                       ", not by the user running the program (" + std::to_string(user) +
                       "); the trace is written only into a file of that user's own"};
    }
    // The descriptor stays non-blocking: a FIFO whose reader stalls must never stall the
    // program (the window would not even end); a full pipe drops the line instead.
    // A reader that goes away is reported by the failed write, once.
    std::signal(SIGPIPE, SIG_IGN);
    return std::unique_ptr<TraceOutput>(std::make_unique<TraceFile>(fd));
}

void OpenPortTrace(const std::string& path, const CardHost& host) {
    if (path.empty()) {
        return;
    }
    Result<std::unique_ptr<TraceOutput>> opened = OpenTraceFile(path, host.calls);
    if (!opened.ok()) {
        ReportOnStderr("cannot open trace file " + ShownSetting(path) + ": " +
                       opened.failure.error + "; going on without it");
        return;
    }
    StartPortTrace(std::move(*opened.value), path);
}
