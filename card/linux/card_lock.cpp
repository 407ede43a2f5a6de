#include "card/linux/card_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "card/messages.h"

namespace {

constexpr int kNoFollow = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

// Opens the lock file, making it when it is missing. It is left writable by every user, since
// the folder for locks is shared: whoever takes the card next must be able to open it and
// write its own PID into it. An existing file is opened without O_CREAT, which a shared sticky
// folder refuses for another user's file (fs.protected_regular).
int OpenLockFile(const SystemCalls& calls, const std::string& path, bool& writable) {
    writable = true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = calls.openFile(path.c_str(), O_RDWR | kNoFollow, 0);
        if (fd >= 0 || errno != ENOENT) {
            if (fd < 0 && errno == EACCES) {
                writable = false;
                fd = calls.openFile(path.c_str(), O_RDONLY | kNoFollow, 0);
            }
            return fd;
        }
        fd = calls.openFile(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kNoFollow, 0644);
        if (fd >= 0) {
            calls.fchmod(fd, 0666);
            return fd;
        }
        if (errno != EEXIST) {
            return fd;
        }
        // Another program made it just now: open that one.
    }
    return -1;
}

// "PID 1234 (dio-loopback)", from the holder's line in the lock file.
std::string Holder(const SystemCalls& calls, int fd) {
    char buffer[128];
    ssize_t n = calls.pread(fd, buffer, sizeof buffer, 0);
    std::string_view text(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    text = text.substr(0, text.find('\n'));
    size_t space = text.find(' ');
    std::string_view pid = text.substr(0, space);
    const bool digits = !pid.empty() && pid.size() <= 10 &&
                        pid.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || space == std::string_view::npos || space + 1 == text.size()) {
        return "another program (its lock file names none)";
    }
    // Anyone may write the file: what it says is shown, never trusted.
    return "PID " + std::string(pid) + " (" + ShownSetting(text.substr(space + 1)) + ")";
}

}  // namespace

std::string CardLockPath(const CardHost& host, uint16_t base) {
    return host.lockDir + "/dio-loopback-card-" + HexPort(base) + ".lock";
}

Result<std::unique_ptr<CardLock>> LockCard(const CardHost& host, uint16_t base) {
    const SystemCalls& calls = host.calls;
    const std::string path = CardLockPath(host, base);
    Result<std::unique_ptr<CardLock>> none{std::unique_ptr<CardLock>()};
    bool writable = false;
    int fd = OpenLockFile(calls, path, writable);
    if (fd < 0) {
        none.warnings.push_back("cannot open the card's lock file " + path + " (" +
                                std::strerror(errno) +
                                "); going on without it: another program on this card would go "
                                "unnoticed");
        return none;
    }
    if (calls.flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        std::string holder = error == EWOULDBLOCK ? Holder(calls, fd) : std::string();
        calls.close(fd);
        if (error == EWOULDBLOCK) {
            return Failure{"the card is in use by " + holder + " (it holds the lock " + path +
                           "); one program at a time may drive a card: end that one first"};
        }
        none.warnings.push_back("cannot lock " + path + " (" + std::strerror(error) +
                                "); going on without it: another program on this card would go "
                                "unnoticed");
        return none;
    }
    Result<std::unique_ptr<CardLock>> taken{std::make_unique<CardLock>(fd, calls.close)};
    // Anyone may have made the file: the PID is written only into a plain file of its own, not
    // through a link into some other file.
    struct stat info {};
    writable =
        writable && calls.fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
    if (writable) {
        // The holder's line comes first; anything after its newline is an older, longer one.
        const std::string line = std::to_string(calls.getpid()) + " " + calls.programName() + "\n";
        if (calls.pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
            taken.warnings.push_back("cannot write this program's PID into " + path + " (" +
                                     std::strerror(errno) + ")");
        }
    }
    return taken;
}
