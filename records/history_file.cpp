/*
 * Decides where the history file lives, then checks or makes it before it is opened. Settings are
 * read from the environment, `ChooseHistoryPlace` turns them into a path without touching the
 * disk, and `PrepareHistoryFile` resolves a link, checks the folder and file and creates what is
 * missing. Two steps for root, making the bench's folder and joining its group, belong before
 * capabilities are given up. Failures come back as values that carry the path and the system's
 * reason.
 */
#include "records/history_file.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "card/messages.h"

namespace {

// Keeps unset apart from set but empty, and copies the value because a later change to the
// environment may invalidate the pointer from `getenv`.
std::optional<std::string> Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// The part before the last slash: "/var/lib/a.db" gives "/var/lib", "/a.db" gives "/" and "a.db"
// gives ".". The root is its own folder, which `MakeFolders` uses to stop.
std::string Folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string UserName(uid_t uid) {
    if (const passwd* entry = ::getpwuid(uid); entry != nullptr) {
        return std::string(entry->pw_name) + " (uid " + std::to_string(uid) + ")";
    }
    return "uid " + std::to_string(uid);
}

Failure SystemFailure(const std::string& what, int error) {
    return Failure{what + ": " + std::strerror(error), error};
}

// A folder or file anyone may write can have its records changed or removed by anyone.
std::optional<Failure> CheckNotWorldWritable(const std::string& path, const struct stat& info,
                                             const char* what) {
    // The sticky bit earns no exemption, so a history placed directly in a folder of mode 1777 is
    // refused.
    if ((info.st_mode & S_IWOTH) == 0) {
        return std::nullopt;
    }
    return Failure{what + std::string(" ") + path + " may be written by anyone (mode " +
                   OctalMode(info.st_mode) +
                   "), so anyone could change or remove its records; keep the history where "
                   "only its users may write"};
}

// Makes `path` and any missing folder above it, mode 0700 (XDG's base folders are private).
std::optional<Failure> MakeFolders(const std::string& path) {
    struct stat info {};
    // `stat` follows links, so a link to a folder counts as there. Anything else by that name
    // passes too; `PrepareHistoryFile` tests afterwards that it is a folder.
    if (::stat(path.c_str(), &info) == 0) {
        return std::nullopt;
    }
    if (errno != ENOENT) {
        return SystemFailure("cannot look at " + path, errno);
    }
    // Parents come first, since `mkdir` makes one level only. With /home/u there and .local
    // missing, the calls climb to /home/u and then make .local, share and dio-loopback on the way
    // back.
    if (const std::string parent = Folder(path); parent != path) {
        if (std::optional<Failure> failed = MakeFolders(parent)) {
            return failed;
        }
    }
    // EEXIST is accepted because another run may have made the folder since the look above.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return SystemFailure("cannot make the folder " + path, errno);
    }
    return std::nullopt;
}

// Makes the history file, empty; another run making it at the same moment is no failure.
std::optional<Failure> MakeHistoryFile(const std::string& path, const struct stat& folder) {
    // In a setgid folder the file takes the folder's group, which shares it.
    const mode_t mode = (folder.st_mode & S_ISGID) != 0 ? 0660 : 0600;
    // O_EXCL makes the call fail if anything has the name already, a dangling link included, so
    // the mode set below can only reach a file this call created.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return errno == EEXIST
                   ? std::nullopt
                   : std::optional<Failure>(SystemFailure("cannot make " + path, errno));
    }
    // The umask would take the group's right away.
    const bool moded = ::fchmod(fd, mode) == 0;
    // Saved at once, because `close` may overwrite `errno` before the message is built.
    const int error = errno;
    ::close(fd);
    if (!moded) {
        return SystemFailure("cannot give " + path + " mode " + OctalMode(mode), error);
    }
    return std::nullopt;
}

// Where a link leads, every link on the way resolved: the file itself, or where it is to be
// made when the link names a file not made yet in a folder that is there.
Result<std::string> LinkTarget(const std::string& link) {
    char resolved[PATH_MAX];
    // `realpath` needs the whole path to exist, so it fails with ENOENT for a link to a file not
    // made yet; the rest of the function handles that case.
    if (::realpath(link.c_str(), resolved) != nullptr) {
        return std::string(resolved);
    }
    const int error = errno;
    char named[PATH_MAX];
    // `readlink` writes no terminating zero, so the string below is built from the returned
    // length.
    const ssize_t length = ::readlink(link.c_str(), named, sizeof named - 1);
    if (error != ENOENT || length <= 0) {
        return SystemFailure(link + " is a symbolic link that leads nowhere", error);
    }
    std::string target(named, static_cast<size_t>(length));
    // A relative target counts from the link's folder: /a/h.db pointing to ../b/h.db becomes
    // /a/../b/h.db, whose folder resolves to /b, giving /b/h.db.
    if (!target.starts_with('/')) {
        target = Folder(link) + "/" + target;
    }
    if (::realpath(Folder(target).c_str(), resolved) == nullptr) {
        return SystemFailure(link + " is a symbolic link that leads nowhere", errno);
    }
    return std::string(resolved) + "/" + target.substr(target.rfind('/') + 1);
}

}  // namespace

HistorySettings ReadHistorySettings() {
    return {Environment("KIVLIB_HISTORY"), Environment("XDG_DATA_HOME"), Environment("HOME"),
            Environment("KIVLIB_HISTORY_SHARED")};
}

Result<HistoryPlace> ChooseHistoryPlace(const HistorySettings& settings, bool benchFolderExists) {
    // An empty KIVLIB_HISTORY counts as unset and falls through to the defaults.
    if (settings.history && !settings.history->empty()) {
        const std::string& named = *settings.history;
        if (named == "off") {
            return HistoryPlace{};
        }
        if (named.front() != '/') {
            return Failure{
                "KIVLIB_HISTORY takes an absolute path to the history file, or off, "
                "not \"" +
                named + "\""};
        }
        // `userDefault` is false for a named path, so its folder is not created; a missing one is
        // reported by `PrepareHistoryFile`.
        return HistoryPlace{named, false};
    }
    if (benchFolderExists) {
        return HistoryPlace{std::string(kBenchHistoryFolder) + "/" + kHistoryFileName, false};
    }
    // XDG: a relative XDG_DATA_HOME is to be ignored.
    std::string dataHome;
    // An empty value has no leading slash either, so it also falls back to HOME: /home/u leads to
    // /home/u/.local/share/dio-loopback/history.db.
    if (settings.xdgDataHome && settings.xdgDataHome->starts_with('/')) {
        dataHome = *settings.xdgDataHome;
    } else if (settings.home && settings.home->starts_with('/')) {
        dataHome = *settings.home + "/.local/share";
    } else {
        return Failure{
            "there is no home folder to keep the history in (HOME is not set to an "
            "absolute path); set KIVLIB_HISTORY to the history file, or to off"};
    }
    return HistoryPlace{dataHome + "/dio-loopback/" + kHistoryFileName, true};
}

std::optional<Failure> MakeBenchHistoryFolder() {
    struct stat info {};
    // The order matters: `errno` is read only after `lstat` has failed. `lstat` also sees a
    // dangling link, which counts as something already there.
    if (::geteuid() != 0 || ::lstat(kBenchHistoryFolder, &info) == 0 || errno != ENOENT) {
        return std::nullopt;
    }
    const group* shared = ::getgrnam(kHistoryGroup);
    if (shared == nullptr) {
        return std::nullopt;
    }
    // Copied out, since `getgrnam` returns static storage that a later lookup may overwrite.
    const gid_t gid = shared->gr_gid;
    const std::string folder = kBenchHistoryFolder;
    // Starts at 0700, so nobody but root can enter until the owner and mode are set.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        return errno == EEXIST ? std::nullopt
                               : std::optional<Failure>(
                                     SystemFailure("cannot make the folder " + folder, errno));
    }
    // Opened once made, so that the owner and mode go to this folder and no other.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The group is set before the mode, so group rights open only to the intended group. The
    // setgid bit in 02770 makes files created inside take the folder's group.
    if (fd < 0 || ::fchown(fd, 0, gid) != 0 || ::fchmod(fd, 02770) != 0) {
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        return SystemFailure("cannot give " + folder + " to root:" + kHistoryGroup + " mode 2770",
                             error);
    }
    // Created relative to the open descriptor, so the file lands in the folder just set up even if
    // its path has since been renamed.
    const int file =
        ::openat(fd, kHistoryFileName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    const int error = errno;
    ::close(fd);
    if (file < 0) {
        return SystemFailure("cannot make " + folder + "/" + kHistoryFileName, error);
    }
    // `fchmod` is needed besides the mode given to `openat`, because the umask may have removed
    // the group's write right there.
    const bool given = ::fchown(file, 0, gid) == 0 && ::fchmod(file, 0660) == 0;
    const int givenError = errno;
    ::close(file);
    if (!given) {
        return SystemFailure("cannot give " + folder + "/" + kHistoryFileName +
                                 " to root:" + kHistoryGroup + " mode 0660",
                             givenError);
    }
    return std::nullopt;
}

std::optional<Failure> JoinBenchHistoryGroup() {
    struct stat folder {};
    if (::geteuid() != 0 || ::stat(kBenchHistoryFolder, &folder) != 0) {
        return std::nullopt;
    }
    const group* shared = ::getgrnam(kHistoryGroup);
    // The folder must really belong to the group; otherwise joining would give root's run nothing
    // for these files.
    if (shared == nullptr || shared->gr_gid != folder.st_gid) {
        return std::nullopt;
    }
    // Asking with size 0 returns the count alone. The extra element keeps the second call's size
    // above 0, so that it fills the list even when the count is 0.
    std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)) + 1);
    const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
    if (count < 0) {
        return SystemFailure("cannot read root's groups", errno);
    }
    groups.resize(static_cast<size_t>(count));
    // The effective group is tested separately, since `getgroups` need not include it.
    if (::getegid() == shared->gr_gid ||
        std::find(groups.begin(), groups.end(), shared->gr_gid) != groups.end()) {
        return std::nullopt;
    }
    // `setgroups` replaces the whole list, so the new group is added to those already held.
    groups.push_back(shared->gr_gid);
    if (::setgroups(groups.size(), groups.data()) != 0) {
        return SystemFailure(
            std::string("cannot join the group ") + kHistoryGroup + " of the bench's history",
            errno);
    }
    return std::nullopt;
}

Result<std::optional<std::string>> PrepareHistoryFile(const HistoryPlace& place, HistoryUse use) {
    std::string path = place.path;
    if (place.userDefault && use == HistoryUse::Write) {
        if (std::optional<Failure> failed = MakeFolders(Folder(path))) {
            return *failed;
        }
    }
    const uid_t self = ::geteuid();
    // Twice at most: once more when another run makes the file between the look and the make.
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat file {};
        // `lstat` looks at the link itself, so its owner can be checked before it is followed.
        bool exists = ::lstat(path.c_str(), &file) == 0;
        if (!exists && errno != ENOENT) {
            return SystemFailure("cannot look at " + path, errno);
        }
        if (exists && S_ISLNK(file.st_mode)) {
            // Root follows root's links only; anyone else their own or root's.
            if (file.st_uid != self && file.st_uid != 0) {
                return Failure{path + " is a symbolic link made by " + UserName(file.st_uid) +
                               "; the history does not follow another user's link"};
            }
            Result<std::string> target = LinkTarget(path);
            if (!target.ok()) {
                return target.failure;
            }
            path = *target.value;
            // The target's own folder and file are checked as any history's, and not followed
            // further: every link on the way has been resolved.
            exists = ::lstat(path.c_str(), &file) == 0;
            if (!exists && errno != ENOENT) {
                return SystemFailure("cannot look at " + path, errno);
            }
        }
        const std::string folder = Folder(path);
        struct stat folderInfo {};
        if (::stat(folder.c_str(), &folderInfo) != 0) {
            return SystemFailure("cannot look at the folder " + folder, errno);
        }
        if (!S_ISDIR(folderInfo.st_mode)) {
            return Failure{folder + " is not a folder"};
        }
        if (std::optional<Failure> open = CheckNotWorldWritable(folder, folderInfo, "the folder")) {
            return *open;
        }
        if (exists) {
            // The details come from `lstat`, so a link is refused here just as a folder or device
            // is.
            if (!S_ISREG(file.st_mode)) {
                return Failure{path + " is not a regular file"};
            }
            if (std::optional<Failure> open = CheckNotWorldWritable(path, file, "the history")) {
                return *open;
            }
            return std::optional<std::string>(path);
        }
        if (use == HistoryUse::Read) {
            return std::optional<std::string>();
        }
        // Success does not return the path yet: the next pass looks again and puts the file
        // through the same checks, whichever run made it.
        if (std::optional<Failure> failed = MakeHistoryFile(path, folderInfo)) {
            return *failed;
        }
    }
    // Reached when the second look found the file missing again, although the first pass had made
    // it or seen it made.
    return Failure{path + " came and went while it was made; try again"};
}
