/*
 * Keeps the record of which card sits on which Comedi node, and decides how much of it to believe.
 * OpenOwnFolder walks to the record's folder and yields a descriptor, and the lock, the read and
 * the write all go through that descriptor, so a path changed later cannot lead them elsewhere.
 * LockRun has to come before ReadOwnFile and WriteRecord: the temporary file has a fixed name, and
 * two runs at once would remove each other's. Between the read and the write, CheckRecord compares
 * the parsed entries with the kernel's devices and port ranges; it touches no files and works only
 * on what it is given.
 */
#include "attach/attached_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "card/card_io.h"
#include "card/messages.h"

namespace {

constexpr size_t kLongestRecord = 64 * 1024;

std::string Errno(int error) {
    return std::strerror(error);
}

std::string Owner(uid_t owner) {
    return owner == 0 ? "root" : "user " + std::to_string(owner);
}

// The owner's own write bit does not count: 0644 passes, 0664 and 0646 do not.
bool WritableByOthers(mode_t mode) {
    return (mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The path's folders from /, or nothing when it is not absolute or walks up.
std::optional<std::vector<std::string>> Components(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    std::vector<std::string> names;
    // Empty names and "." are dropped, so "/run//a/./b" gives run, a, b. A bare "/" gives an empty
    // list, which OpenOwnFolder refuses.
    size_t at = 0;
    while (at < path.size()) {
        const size_t slash = path.find('/', at);
        std::string name =
            path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        at = slash == std::string::npos ? path.size() : slash + 1;
        if (name == "..") {
            return std::nullopt;
        }
        if (!name.empty() && name != ".") {
            names.push_back(std::move(name));
        }
    }
    return names;
}

// Why the folder `walked`, opened as `fd`, is not trusted, if it is not. `last`: the folder
// itself, which `owner` alone may write; a folder on the way may also be root's, and writable by
// others when sticky (as /tmp is): the next step's owner is checked in its turn.
std::optional<Failure> UntrustedFolder(const SystemCalls& calls, int fd, const std::string& walked,
                                       uid_t owner, bool last) {
    struct stat info {};
    if (calls.fstat(fd, &info) != 0) {
        return Failure{"cannot examine " + walked + " (" + Errno(errno) + ")"};
    }
    // The remedy is offered for the last folder alone, since OpenOwnFolder makes only that one
    // again; a missing folder on the way ends the walk.
    const std::string fix =
        last ? "; as root: rm -rf " + walked + " (the next run makes it again)" : std::string();
    if (!S_ISDIR(info.st_mode)) {
        return Failure{walked + " is not a folder" + fix};
    }
    // With owner 1000, a root-owned folder passes on the way but not as the last one. With owner 0
    // both cases come to the same test.
    if (info.st_uid != owner && (last || info.st_uid != 0)) {
        return Failure{walked + " is owned by user " + std::to_string(info.st_uid) + ", not " +
                       Owner(owner) + ", so it is not used" + fix};
    }
    // Mode 1777 passes on the way, because the sticky bit keeps users from renaming or removing
    // entries that are not theirs; as the last folder it is refused.
    if (WritableByOthers(info.st_mode) && (last || (info.st_mode & S_ISVTX) == 0)) {
        return Failure{walked + " may be written by others than " + Owner(owner) + " (mode " +
                       OctalMode(info.st_mode) + "), so it is not used" + fix};
    }
    return std::nullopt;
}

// The open file's text, when it is a regular file owned by `owner` and writable by it alone, at
// most 64 KiB.
Result<std::string> OwnFileText(const SystemCalls& calls, int fd, const std::string& path,
                                uid_t owner) {
    // Examined through the descriptor, so the file checked is the very file read below, even if
    // its name is given to another meanwhile.
    struct stat info {};
    if (calls.fstat(fd, &info) != 0) {
        return Failure{"cannot examine " + path + " (" + Errno(errno) + ")"};
    }
    if (!S_ISREG(info.st_mode)) {
        return Failure{path + " is not a regular file"};
    }
    if (info.st_uid != owner) {
        return Failure{path + " is owned by user " + std::to_string(info.st_uid) + ", not " +
                       Owner(owner)};
    }
    if (WritableByOthers(info.st_mode)) {
        return Failure{path + " may be written by others (mode " + OctalMode(info.st_mode) + ")"};
    }
    // One byte more than the limit is asked for: a file of exactly 65536 bytes is accepted, and a
    // longer one shows itself by the extra byte instead of being cut short unnoticed.
    Result<std::string> text = ReadOpenFile(calls, fd, kLongestRecord + 1);
    if (!text.ok()) {
        return Failure{"cannot read " + path + " (" + text.failure.error + ")"};
    }
    if (text.value->size() > kLongestRecord) {
        return Failure{path + " is longer than 64 KiB"};
    }
    return text;
}

}  // namespace

OpenFolder::~OpenFolder() {
    if (fd_ >= 0) {
        calls_.close(fd_);
    }
}

// Goes down from / one name at a time, opening each folder relative to the one before and checking
// it before the next step. Opening the whole path at once would leave the folders on the way
// unchecked and their symbolic links followed.
Result<OpenFolder> OpenOwnFolder(const SystemCalls& calls, const std::string& path, uid_t owner) {
    std::optional<std::vector<std::string>> names = Components(path);
    if (!names || names->empty()) {
        return Failure{path + " is not an absolute path to a folder"};
    }
    std::optional<OpenFolder> current;
    current.emplace(calls, calls.open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "/");
    if (current->fd() < 0) {
        return Failure{"cannot open / (" + Errno(errno) + ")"};
    }
    std::string walked;
    for (size_t i = 0; i < names->size(); ++i) {
        const std::string& name = (*names)[i];
        const bool last = i + 1 == names->size();
        walked += "/" + name;
        // For a symbolic link, O_NOFOLLOW together with O_DIRECTORY makes the open fail, with
        // ENOTDIR or ELOOP; the failure branch below tells a link from a plain file.
        constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = calls.openat(current->fd(), name.c_str(), kFlags, 0);
        if (next < 0 && errno == ENOENT && last) {
            // EEXIST is accepted because another run may have made the folder since the failed
            // open. Whoever made it, it is opened again with the same flags and checked like one
            // that was there before.
            if (calls.mkdirat(current->fd(), name.c_str(), 0755) != 0 && errno != EEXIST) {
                return Failure{"cannot make " + walked + " (" + Errno(errno) + ")", errno};
            }
            // Whatever the umask took away: the programs read the record there.
            if (calls.fchmodat(current->fd(), name.c_str(), 0755) != 0) {
                return Failure{"cannot set the mode of " + walked + " (" + Errno(errno) + ")",
                               errno};
            }
            next = calls.openat(current->fd(), name.c_str(), kFlags, 0);
        }
        if (next < 0) {
            // Kept before fstatat, which may overwrite errno.
            const int error = errno;
            struct stat info {};
            if ((error == ELOOP || error == ENOTDIR) &&
                calls.fstatat(current->fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
                std::string why = walked;
                why += S_ISLNK(info.st_mode) ? " is a symbolic link, which is not followed"
                                             : " is not a folder";
                if (last) {
                    why += "; as root: rm " + walked + " (the next run makes the folder)";
                }
                return Failure{why};
            }
            return Failure{"cannot open " + walked + " (" + Errno(error) + ")", error};
        }
        // Owns the descriptor before the check, so a refusal closes it on return.
        OpenFolder folder(calls, next, walked);
        if (std::optional<Failure> why = UntrustedFolder(calls, folder.fd(), walked, owner, last)) {
            return *why;
        }
        // Replacing the parent closes its descriptor, which is no longer needed once the child is
        // open.
        current.emplace(std::move(folder));
    }
    return Result<OpenFolder>(std::move(*current));
}

// The lock belongs to the open descriptor, not to the file's existence, so a lock file left by a
// run that ended does not block the next one. On success the descriptor stays open on purpose;
// each failure path after the open closes it.
std::optional<Failure> LockRun(const OpenFolder& folder, const std::string& name,
                               const std::function<void(const std::string&)>& waiting) {
    const SystemCalls& calls = folder.calls();
    const std::string path = folder.path() + "/" + name;
    // O_CLOEXEC matters here: a program started later, such as modprobe, would otherwise inherit
    // the descriptor and could keep the lock after this run has ended.
    const int fd = calls.openat(folder.fd(), name.c_str(),
                                O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        return Failure{"cannot open " + path + " (" + Errno(errno) + ")", errno};
    }
    struct stat info {};
    // Checked before anything is truncated or written through the descriptor.
    if (calls.fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        calls.close(fd);
        return Failure{path + " is not a regular file; as root: rm " + path};
    }
    // Tried without blocking first, so that the waiting message can be given before the run goes
    // to sleep on the lock.
    if (calls.flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            const int error = errno;
            calls.close(fd);
            return Failure{"cannot lock " + path + " (" + Errno(error) + ")", error};
        }
        char text[16] = {};
        const ssize_t n = calls.pread(fd, text, sizeof text - 1, 0);
        std::string pid(text, n > 0 ? static_cast<size_t>(n) : 0);
        // Keeps the leading digits: "1234\n" gives 1234, while an empty file or other text gives
        // nothing, and the message then says "another run".
        pid = pid.substr(0, pid.find_first_not_of("0123456789"));
        waiting("waiting for " +
                (pid.empty() ? std::string("another run") : "the run of PID " + pid) +
                ", which is attaching cards now");
        // A signal may interrupt the wait with EINTR, which is no refusal, so the wait starts
        // again.
        while (calls.flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int error = errno;
                calls.close(fd);
                return Failure{"cannot lock " + path + " (" + Errno(error) + ")", error};
            }
        }
    }
    // The run's PID, for the waiting message of another run (which does without it).
    const std::string line = std::to_string(calls.getpid()) + "\n";
    // Done only once the lock is held, so a waiting run cannot overwrite the holder's PID. A
    // failure here is passed over, since the lock itself does not depend on the text.
    if (calls.ftruncate(fd, 0) == 0) {
        const ssize_t written = calls.pwrite(fd, line.data(), line.size(), 0);
        (void)written;
    }
    // Left open: the lock is held until the program ends.
    return std::nullopt;
}

// The error number is kept when the open fails, so the caller can tell a record that does not
// exist yet (ENOENT) from one it must warn about. O_NONBLOCK keeps the open from hanging on a
// FIFO, which OwnFileText then refuses as not regular.
Result<std::string> ReadOwnFile(const OpenFolder& folder, const std::string& name, uid_t owner) {
    const SystemCalls& calls = folder.calls();
    const std::string path = folder.path() + "/" + name;
    const int fd = calls.openat(folder.fd(), name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0) {
        const int error = errno;
        return Failure{error == ELOOP ? path + " is a symbolic link, which is not followed"
                                      : "cannot open " + path + " (" + Errno(error) + ")",
                       error};
    }
    Result<std::string> text = OwnFileText(calls, fd, path, owner);
    calls.close(fd);
    return text;
}

// Writes a whole new file beside the record and renames it over the old one, so a program reading
// meanwhile finds either the old record or the new, not half of one. Until the rename succeeds,
// the old record stays as it was.
std::optional<Failure> WriteRecord(const OpenFolder& folder, const std::string& name,
                                   const std::map<uint32_t, std::string>& record) {
    std::string text = "# Written by dio-loopback-attach: each card it attached, and its node.\n";
    for (const auto& [base, node] : record) {
        text += HexPort(base) + " " + node + "\n";
    }
    const SystemCalls& calls = folder.calls();
    const std::string temporary = name + ".new";
    const std::string path = folder.path() + "/" + temporary;
    // A run that stopped midway may have left this file, and O_EXCL below would then fail. Its
    // absence is the usual case.
    if (calls.unlinkat(folder.fd(), temporary.c_str()) != 0 && errno != ENOENT) {
        return Failure{"cannot remove " + path + " (" + Errno(errno) + ")", errno};
    }
    const int fd = calls.openat(folder.fd(), temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return Failure{"cannot write " + path + " (" + Errno(errno) + ")", errno};
    }
    // Whatever the umask took away: the programs read it.
    // A file made just now: written from its start.
    const bool written =
        calls.fchmod(fd, 0644) == 0 &&
        calls.pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    // Kept because close may change errno; the message then gives the error of whichever step
    // failed first.
    const int error = errno;
    if (calls.close(fd) != 0 || !written) {
        return Failure{"cannot write " + path + " (" + Errno(written ? errno : error) + ")"};
    }
    if (calls.renameat(folder.fd(), temporary.c_str(), name.c_str()) != 0) {
        return Failure{"cannot rename " + path + " to " + folder.path() + "/" + name + " (" +
                       Errno(errno) + ")"};
    }
    return std::nullopt;
}

// Both ranges must match exactly and carry the driver's name: for 0x300, that is 0300-0303 and
// 0304-0307. One range over all eight ports does not count. The second chip's offset, 4, serves
// also as the number of ports of one chip.
bool ChipsHeldAt(const std::vector<PortHolder>& holders, uint32_t base) {
    auto held = [&holders](uint32_t first) {
        return std::any_of(holders.begin(), holders.end(), [first](const PortHolder& holder) {
            return holder.name == "8255" && holder.first == first &&
                   holder.last == first + kSecondChip - 1;
        });
    };
    return held(base) && held(base + kSecondChip);
}

CheckedRecord CheckRecord(const std::map<uint32_t, std::string>& recorded,
                          const std::vector<ComediDevice>& devices,
                          const std::vector<PortHolder>& holders,
                          const std::vector<uint32_t>& bases) {
    CheckedRecord checked;
    std::vector<std::string> chipNodes;  // attached to the 8255 driver, lowest minor first
    for (const ComediDevice& device : devices) {
        if (device.driver == "8255") {
            chipNodes.push_back("/dev/comedi" + std::to_string(device.minor));
        }
    }
    // Counted before any entry is judged, so that when 0x300 and 0x310 both name /dev/comedi0,
    // both are dropped and not just the later one: nothing here tells which is right.
    std::map<std::string, int> named;
    for (const auto& [base, node] : recorded) {
        ++named[node];
    }
    for (const auto& [base, node] : recorded) {
        std::string why = HexPort(base) + " " + node + ": ";
        if (named[node] > 1) {
            why += "it names " + node + " for another card too";
        } else if (std::find(chipNodes.begin(), chipNodes.end(), node) == chipNodes.end()) {
            why += node + " is not attached to the 8255 driver (/proc/comedi)";
        } else if (!ChipsHeldAt(holders, base)) {
            why += "the 8255 driver does not hold " + HexPort(base) + "-";
            why += HexPort(base + kCardPortCount - 1u) + " (/proc/ioports)";
        } else {
            checked.record[base] = node;
            continue;
        }
        checked.dropped.push_back(std::move(why));
    }
    // Nodes running the 8255 driver that no believed entry accounts for.
    std::vector<std::string> freeNodes;
    for (const std::string& node : chipNodes) {
        const bool placed =
            std::any_of(checked.record.begin(), checked.record.end(),
                        [&node](const auto& entry) { return entry.second == node; });
        if (!placed) {
            freeNodes.push_back(node);
        }
    }
    // A set, so a base listed twice counts once and does not defeat the one-to-one case below.
    std::set<uint32_t> heldBases;
    for (uint32_t base : bases) {
        if (checked.record.count(base) == 0 && ChipsHeldAt(holders, base)) {
            heldBases.insert(base);
        }
    }
    // One held card and one unclaimed node leave a single pairing: with the record lost, 0x300
    // held and only /dev/comedi0 on the driver, the entry is made again. With two of either, the
    // port ranges do not say which node has which card.
    if (heldBases.size() == 1 && freeNodes.size() == 1) {
        const uint32_t base = *heldBases.begin();
        checked.record[base] = freeNodes.front();
        checked.rebuilt.push_back(HexPort(base) + " " + freeNodes.front());
        return checked;
    }
    // Each such card gets the full list of candidate nodes, which AttachCard names when it refuses
    // the card. The list may be empty, and AttachCard then reports the held ports instead.
    for (uint32_t base : heldBases) {
        checked.unplaced[base] = freeNodes;
    }
    return checked;
}
