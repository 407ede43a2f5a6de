#include "card/linux/rights/card_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "card/card_io.h"
#include "card/messages.h"

namespace {

constexpr int kNoFollow = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
// Sticky, as /run/lock itself is: a member of the group may make lock files there, but only a
// file's owner (or root) may delete or replace it, so nobody takes a running program's lock away.
constexpr mode_t kFolderMode = 01770;
constexpr mode_t kFileMode = 0660;

std::string Errno(int error) {
    return std::strerror(error);
}

// The group that may share the folder with root, if the machine has it.
std::optional<gid_t> LockGroup(const CardHost& host) {
    return host.calls.groupId(host.lockGroup.c_str());
}

bool GroupMayWrite(gid_t group, const std::optional<gid_t>& lockGroup) {
    return group == 0 || (lockGroup && group == *lockGroup);
}

std::string FolderFix(const CardHost& host) {
    return "as root: chown root:" + host.lockGroup + " " + host.lockDir + " && chmod " +
           OctalMode(kFolderMode) + " " + host.lockDir;
}

// Root makes the folder as the package's tmpfiles.d entry does: root's, the lock group's (when
// the machine has it), mode 1770.
void MakeFolder(const CardHost& host, const std::optional<gid_t>& lockGroup) {
    const SystemCalls& calls = host.calls;
    if (calls.mkdir(host.lockDir.c_str(), kFolderMode) != 0) {
        return;  // said by the look that follows
    }
    int fd = calls.openFile(host.lockDir.c_str(), O_RDONLY | O_DIRECTORY | kNoFollow, 0);
    if (fd >= 0) {
        calls.fchown(fd, 0, lockGroup.value_or(0));
        calls.fchmod(fd, kFolderMode);  // whatever the umask took away
        calls.close(fd);
    }
}

bool MachineRoot(const SystemCalls& calls) {
    return calls.getuid() == 0 && calls.inInitialUserNamespace();
}

// The folder as lstat sees it when root and its group alone may change it; otherwise why not.
// Root makes a missing folder when `mayMake` says so (a look that only asks makes nothing).
Result<struct stat> TrustedFolder(const CardHost& host, bool mayMake) {
    const SystemCalls& calls = host.calls;
    const std::string& folder = host.lockDir;
    const std::optional<gid_t> lockGroup = LockGroup(host);
    struct stat info {};
    if (calls.lstat(folder.c_str(), &info) != 0 && errno == ENOENT && mayMake &&
        MachineRoot(calls)) {
        MakeFolder(host, lockGroup);
    }
    if (calls.lstat(folder.c_str(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            return Failure{"the folder for the cards' locks, " + folder +
                           ", does not exist; it is made at boot by the Debian package "
                           "(systemd-tmpfiles --create) or by a run as root"};
        }
        return Failure{"cannot look at the folder for the cards' locks, " + folder + " (" +
                       Errno(error) + ")"};
    }
    const std::string untrusted = "the folder for the cards' locks, " + folder + ", ";
    if (!S_ISDIR(info.st_mode)) {
        return Failure{untrusted +
                       "is not a folder (a symbolic link is not trusted); as root: rm " + folder +
                       " (the next run as root makes the folder)"};
    }
    if (info.st_uid != 0) {
        return Failure{untrusted + "is owned by user " + std::to_string(info.st_uid) +
                       ", not root, so its locks cannot be trusted; " + FolderFix(host)};
    }
    if ((info.st_mode & S_IWOTH) != 0 ||
        ((info.st_mode & S_IWGRP) != 0 && !GroupMayWrite(info.st_gid, lockGroup))) {
        return Failure{untrusted + "may be written by " +
                       ((info.st_mode & S_IWOTH) != 0
                            ? "everyone"
                            : "its group " + std::to_string(info.st_gid)) +
                       " (mode " + OctalMode(info.st_mode) + "), so its locks cannot be trusted; " +
                       FolderFix(host)};
    }
    return info;
}

// A port's lock file, open.
struct LockFile {
    int fd = -1;
    bool writable = true;  // false when this user may only read it (flock needs no more)
};

// Opens a port's lock file, making it when it is missing (mode 0660, the folder's group, so
// that root and the group's members share it); or why it cannot, with open's errno.
Result<LockFile> OpenLockFile(const CardHost& host, const std::string& path, gid_t group) {
    const SystemCalls& calls = host.calls;
    LockFile file;
    for (int attempt = 0; attempt < 2 && file.fd < 0; ++attempt) {
        file.fd = calls.openFile(path.c_str(), O_RDWR | kNoFollow, 0);
        if (file.fd >= 0 || errno != ENOENT) {
            if (file.fd < 0 && errno == EACCES) {
                file.writable = false;
                file.fd = calls.openFile(path.c_str(), O_RDONLY | kNoFollow, 0);
            }
            break;
        }
        file.fd = calls.openFile(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kNoFollow, kFileMode);
        if (file.fd >= 0) {
            calls.fchown(file.fd, static_cast<uid_t>(-1), group);
            calls.fchmod(file.fd, kFileMode);
        } else if (errno != EEXIST) {
            break;
        }
        // Made by another program just now (EEXIST): open that one.
    }
    if (file.fd < 0) {
        const int error = errno;
        return Failure{"cannot open the lock file " + path + " (" + Errno(error) +
                           "); without a lock the card is not used" +
                           (error == EACCES ? " (only root and the members of the group " +
                                                  host.lockGroup + " may take one)"
                                            : std::string()),
                       error};
    }
    return file;
}

// Why an open lock file cannot be trusted, if it cannot. Only root and the folder's group can make
// files in the folder; a file another user could write, or a link to some other file, is not
// one of theirs.
std::optional<Failure> UntrustedFile(const SystemCalls& calls, int fd, const std::string& path,
                                     gid_t folderGroup) {
    struct stat info {};
    if (calls.fstat(fd, &info) != 0) {
        return Failure{"cannot examine the lock file " + path + " (" + Errno(errno) + ")"};
    }
    const std::string fix = "; as root: rm " + path + " (the next run makes it again)";
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
        return Failure{"the lock file " + path + " is not a plain file of its own (" +
                       (S_ISREG(info.st_mode) ? std::to_string(info.st_nlink) + " links to it"
                                              : std::string("not a regular file")) +
                       "), so it cannot be trusted" + fix};
    }
    if (info.st_uid != 0 && info.st_gid != folderGroup) {
        return Failure{"the lock file " + path + " is owned by user " +
                       std::to_string(info.st_uid) + " and group " + std::to_string(info.st_gid) +
                       ", neither root nor the folder's group, so it cannot be trusted" + fix};
    }
    if ((info.st_mode & S_IWOTH) != 0 ||
        ((info.st_mode & S_IWGRP) != 0 && info.st_gid != folderGroup && info.st_gid != 0)) {
        return Failure{"the lock file " + path + " may be written by others (mode " +
                       OctalMode(info.st_mode) + "), so it cannot be trusted" + fix};
    }
    return std::nullopt;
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
    // Shown, never trusted: it is text in a file.
    return "PID " + std::string(pid) + " (" + ShownSetting(text.substr(space + 1)) + ")";
}

}  // namespace

std::optional<Failure> LockOutOfReach(const CardHost& host) {
    const SystemCalls& calls = host.calls;
    if (MachineRoot(calls)) {
        return std::nullopt;  // root makes the folder when it is missing, and may write it
    }
    Result<struct stat> folder = TrustedFolder(host, false);
    if (!folder.ok()) {
        return Failure{folder.failure.error + "; without a lock the card is not used"};
    }
    const mode_t groupMayEnter = S_IWGRP | S_IXGRP;
    if ((folder.value->st_mode & groupMayEnter) == groupMayEnter &&
        calls.inGroup(folder.value->st_gid)) {
        return std::nullopt;
    }
    return Failure{"the cards' locks are kept in " + host.lockDir +
                   ", where only root and the members of the group " + host.lockGroup +
                   " may take one, and this user is not in it; add yourself with sudo adduser "
                   "$USER " +
                   host.lockGroup + ", and log out and in again"};
}

std::string PortLockPath(const CardHost& host, uint16_t port) {
    return host.lockDir + "/port-" + HexPort(port) + ".lock";
}

Result<std::unique_ptr<CardLock>> LockCard(const CardHost& host, uint16_t base) {
    const SystemCalls& calls = host.calls;
    Result<struct stat> folder = TrustedFolder(host, true);
    if (!folder.ok()) {
        return Failure{folder.failure.error + "; without a lock the card is not used"};
    }
    const gid_t folderGroup = folder.value->st_gid;
    const std::string line = std::to_string(calls.getpid()) + " " + calls.programName() + "\n";
    std::vector<int> held;
    auto refuse = [&](const std::string& why) {
        for (int fd : held) {
            calls.close(fd);
        }
        return Failure{why};
    };
    Result<std::unique_ptr<CardLock>> taken{std::unique_ptr<CardLock>()};
    for (int offset = 0; offset < kCardPortCount; ++offset) {
        const auto port = static_cast<uint16_t>(base + offset);
        const std::string path = PortLockPath(host, port);
        Result<LockFile> opened = OpenLockFile(host, path, folderGroup);
        if (!opened.ok()) {
            return refuse(opened.failure.error);
        }
        const int fd = opened.value->fd;
        held.push_back(fd);
        if (std::optional<Failure> why = UntrustedFile(calls, fd, path, folderGroup)) {
            return refuse(why->error + "; without a lock the card is not used");
        }
        if (calls.flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                std::string why = "the card is in use by " + Holder(calls, fd);
                why += ", which holds port " + HexPort(port);
                why += " (its lock " + path;
                why += "); one program at a time may drive a card: end that one first";
                return refuse(why);
            }
            return refuse("cannot lock " + path + " (" + Errno(error) +
                          "); without a lock the card is not used");
        }
        // The holder's line comes first; anything after its newline is an older, longer one.
        if (opened.value->writable &&
            calls.pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()) &&
            taken.warnings.empty()) {
            taken.warnings.push_back("cannot write this program's PID into " + path + " (" +
                                     Errno(errno) + ")");
        }
    }
    taken.value = std::make_unique<CardLock>(std::move(held), calls.close);
    return taken;
}
