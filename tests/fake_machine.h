// A machine for the card layer to run on in tests: every system call it makes is answered here
// and written down, so the real decisions run without hardware. Port instructions and the real
// ioperm are never reached; /dev/port is a file under `dir` when a test makes one.
#pragma once

#include <comedi.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "card/linux/card_host.h"
#include "card/messages.h"
#include "card/port_library.h"

struct FakeMachine {
    // How the machine answers.
    int iopermErrno = 0;  // 0: the ports are granted
    int openErrno = 0;    // 0: open goes to the file at the path, which must lie under `dir`
    bool rawIo = false;   // CAP_SYS_RAWIO held
    uid_t uid = 1000;
    uid_t euid = 1000;
    gid_t gid = 1000;
    gid_t egid = 1000;
    pid_t pid = 4242;
    // The owners that stat reports for the test's files and folders (they are really the test
    // user's): fstat answers for an open file, lstat for a folder.
    uid_t fileOwner = 0;
    uid_t folderOwner = 0;
    std::optional<gid_t> folderGroup;  // the group lstat reports for a folder, if not its own
    // The group fstat reports for these files (by path), if not their own.
    std::map<std::string, gid_t> fileGroups;
    // The group that shares the folder of locks with root, if the machine has it.
    std::optional<gid_t> lockGroupId;
    std::vector<gid_t> groups;  // the process's supplementary groups
    bool initialUserNamespace = true;
    // The owner of any other file (the trace): by default the fake's user, as of a file it made.
    std::optional<uid_t> otherFileOwner;
    int threads = 1;
    int noNewPrivsErrno = 0;
    int dropErrno = 0;
    bool capabilitiesSurviveDrop = false;
    ssize_t shortRead = -2;   // >= -1: what pread returns instead of reading
    ssize_t shortWrite = -2;  // >= -1: what pwrite returns instead of writing
    // The Comedi nodes that exist, by path ("/dev/comedi0") and minor: open reaches a file of
    // the test's standing in for each, which fstat calls a character device of Comedi's.
    std::map<std::string, unsigned> comediNodes;
    // What each program run (the `run` entry) exits with, by its path; 0 for one not named.
    std::map<std::string, int> runStatus;

    // What the code under test did.
    std::vector<std::string> calls;
    std::map<uint16_t, uint8_t> portValues;  // the bus as inb/outb see it
    bool capabilitiesHeld = true;
    // Descriptors of the card's lock and of the list of cards: their calls read "lock: ..." and
    // "list: ...".
    std::map<int, std::string> tagged;

    QTemporaryDir dir;

    FakeMachine() { ::mkdir(Path("lock").c_str(), 0755); }
    FakeMachine(const FakeMachine&) = delete;
    FakeMachine& operator=(const FakeMachine&) = delete;
    // A port library installed on this machine holds its system calls: it goes first.
    ~FakeMachine() { ResetPortLibrary(); }

    std::string Path(const char* name) const { return dir.filePath(name).toStdString(); }

    CardHost Host() {
        CardHost host;
        SystemCalls& c = host.calls;
        c.ioperm = [this](unsigned long first, unsigned long count, int on) {
            Note("ioperm " + Hex(first) + " " + std::to_string(count) + " " + std::to_string(on));
            return Fail(iopermErrno);
        };
        c.inb = [this](uint16_t port) {
            Note("inb " + Hex(port));
            return portValues[port];
        };
        c.outb = [this](uint16_t port, uint8_t value) {
            Note("outb " + Hex(port) + " " + Hex(value));
            portValues[port] = value;
        };
        c.open = [this](const char* path, int flags) {
            Note(std::string("open ") + path + ((flags & O_CLOEXEC) ? " cloexec" : "") +
                 ((flags & O_ACCMODE) == O_RDWR ? " rdwr" : ""));
            if (openErrno != 0) {
                return Fail(openErrno);
            }
            if (auto node = comediNodes.find(path); node != comediNodes.end()) {
                const int fd = ::open(Path(("node" + std::to_string(node->second)).c_str()).c_str(),
                                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                tagged[fd] = "node: ";
                nodeMinor[fd] = node->second;
                return fd;
            }
            // Only the root folder, as a place to walk from (O_PATH reads and writes nothing).
            if (std::string(path) == "/" && (flags & O_PATH) != 0) {
                return ::open(path, flags);
            }
            // Only files the test made: never the machine's own devices.
            if (std::string(path).rfind(dir.path().toStdString() + "/", 0) != 0) {
                return Fail(ENOENT);
            }
            return ::open(path, flags);
        };
        c.pread = [this](int fd, void* buffer, size_t count, off_t offset) -> ssize_t {
            Note(Tag(fd) + "pread " + std::to_string(count) + " at " +
                 Hex(static_cast<uint64_t>(offset)));
            if (shortRead >= -1) {
                errno = EIO;
                return shortRead;
            }
            return ::pread(fd, buffer, count, offset);
        };
        c.pwrite = [this](int fd, const void* buffer, size_t count, off_t offset) -> ssize_t {
            Note(Tag(fd) + "pwrite " + std::to_string(count) + " at " +
                 Hex(static_cast<uint64_t>(offset)));
            if (shortWrite >= -1) {
                errno = EIO;
                return shortWrite;
            }
            return ::pwrite(fd, buffer, count, offset);
        };
        c.close = [this](int fd) {
            Note(Tag(fd) + "close");
            tagged.erase(fd);
            nodeMinor.erase(fd);
            return ::close(fd);
        };
        c.getuid = [this] { return uid; };
        c.geteuid = [this] { return euid; };
        c.threadCount = [this] { return threads; };
        c.hasRawIoCapability = [this] { return rawIo && capabilitiesHeld; };
        c.forbidNewPrivileges = [this] {
            Note("no new privileges");
            return Fail(noNewPrivsErrno);
        };
        c.dropAllCapabilities = [this] {
            Note("drop capabilities");
            if (dropErrno != 0) {
                return Fail(dropErrno);
            }
            capabilitiesHeld = capabilitiesSurviveDrop;
            return 0;
        };
        c.holdsAnyCapability = [this] {
            Note("query capabilities");
            return capabilitiesHeld;
        };
        c.executablePath = [] { return std::string("/usr/local/bin/dio-loopback"); };
        c.getgid = [this] { return gid; };
        c.getegid = [this] { return egid; };
        c.getpid = [this] { return pid; };
        c.programName = [] { return std::string("dio-loopback"); };
        c.openFile = [this](const char* path, int flags, mode_t mode) {
            const std::string tag = TagOf(path);
            Note(tag + "open " + Relative(path) + ((flags & O_CREAT) ? " create" : ""));
            if (!Inside(path)) {
                return Fail(ENOENT);
            }
            // The kernel opens its port device only for a holder of CAP_SYS_RAWIO.
            if (path == Path("port") && !(rawIo && capabilitiesHeld)) {
                return Fail(EPERM);
            }
            int fd = ::open(path, flags, mode);
            if (!tag.empty() && fd >= 0) {
                tagged[fd] = tag;
            }
            return fd;
        };
        c.lstat = [this](const char* path, struct stat* info) {
            if (!Inside(path) && path != dir.path().toStdString()) {
                return Fail(ENOENT);
            }
            int result = ::lstat(path, info);
            info->st_uid = folderOwner;
            if (folderGroup) {
                info->st_gid = *folderGroup;
            }
            return result;
        };
        c.fstat = [this](int fd, struct stat* info) {
            int result = ::fstat(fd, info);
            if (auto node = nodeMinor.find(fd); node != nodeMinor.end()) {
                info->st_mode = S_IFCHR | 0660;
                info->st_rdev = makedev(COMEDI_MAJOR, node->second);
                info->st_uid = 0;
                return result;
            }
            // A folder's owner as lstat says it; a file's as the test set it.
            info->st_uid = S_ISDIR(info->st_mode) ? folderOwner
                           : !Tag(fd).empty()     ? fileOwner
                                                  : otherFileOwner.value_or(uid);
            char path[4096] = {};
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            if (::readlink(link.c_str(), path, sizeof path - 1) > 0) {
                if (auto group = fileGroups.find(path); group != fileGroups.end()) {
                    info->st_gid = group->second;
                }
            }
            return result;
        };
        c.fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); };
        c.flock = [this](int fd, int operation) {
            Note(Tag(fd) + "flock");
            return ::flock(fd, operation);
        };
        c.mkdir = [this](const char* path, mode_t mode) {
            Note("mkdir " + Relative(path) + " " + Octal(mode));
            return Inside(path) ? ::mkdir(path, mode) : Fail(EACCES);
        };
        c.fchown = [this](int fd, uid_t owner, gid_t group) {
            // Noted, not done: the test's own user may not give files away.
            Note(Tag(fd) + "fchown " +
                 (owner == static_cast<uid_t>(-1) ? "-" : std::to_string(owner)) + ":" +
                 (group == static_cast<gid_t>(-1) ? "-" : std::to_string(group)));
            return 0;
        };
        c.groupId = [this](const char*) { return lockGroupId; };
        c.inGroup = [this](gid_t group) {
            return group == egid || std::find(groups.begin(), groups.end(), group) != groups.end();
        };
        c.inInitialUserNamespace = [this] { return initialUserNamespace; };
        // Within the test's folder, or on the way down to it (reading alone).
        c.openat = [this](int folder, const char* name, int flags, mode_t mode) {
            const std::string path = FolderPath(folder) + "/" + name;
            Note("openat " + Relative(path));
            if (!Inside(path) && (flags & (O_CREAT | O_WRONLY | O_RDWR)) != 0) {
                return Fail(EACCES);
            }
            return ::openat(folder, name, flags, mode);
        };
        c.mkdirat = [this](int folder, const char* name, mode_t mode) {
            const std::string path = FolderPath(folder) + "/" + name;
            Note("mkdirat " + Relative(path) + " " + Octal(mode));
            return Inside(path) ? ::mkdirat(folder, name, mode) : Fail(EACCES);
        };
        c.fchmodat = [this](int folder, const char* name, mode_t mode) {
            return Inside(FolderPath(folder) + "/" + name) ? ::fchmodat(folder, name, mode, 0)
                                                           : Fail(EACCES);
        };
        c.fstatat = [](int folder, const char* name, struct stat* info, int flags) {
            return ::fstatat(folder, name, info, flags);
        };
        c.unlinkat = [this](int folder, const char* name) {
            return Inside(FolderPath(folder) + "/" + name) ? ::unlinkat(folder, name, 0)
                                                           : Fail(EACCES);
        };
        c.renameat = [this](int folder, const char* from, const char* to) {
            const std::string path = FolderPath(folder) + "/" + to;
            Note("renameat " + Relative(path));
            return Inside(path) ? ::renameat(folder, from, folder, to) : Fail(EACCES);
        };
        c.ftruncate = [](int fd, off_t length) { return ::ftruncate(fd, length); };
        c.run = [this](const std::vector<std::string>& command) -> Result<int> {
            std::string shown;
            for (const auto& word : command) {
                // Appended piece by piece: GCC 12 at -O3 warns falsely on "" + a temporary string.
                if (!shown.empty()) {
                    shown += ' ';
                }
                shown += Relative(word);
            }
            Note("run " + shown);
            auto status = runStatus.find(command.front());
            return status == runStatus.end() ? 0 : status->second;
        };
        host.pciDevicesDir = Path("devices");
        host.lockdownFile = Path("lockdown");
        host.devPortPath = Path("port");
        host.cardListFile = Path("etc/cards");
        host.lockDir = Path("lock");
        host.lockGroup = "iocard";
        host.ioportsFile = Path("ioports");
        host.comediClassDir = Path("class");
        host.comediProcFile = Path("proc-comedi");
        host.attachedFile = Path("run/attached");
        host.modprobe = Path("modprobe");
        host.moduleDir = Path("module");
        host.legacyMinorsFile = Path("module/comedi/parameters/comedi_num_legacy_minors");
        return host;
    }

    // Writes the list of cards that users other than root may reach.
    void ListCards(const std::string& text) {
        ::mkdir(Path("etc").c_str(), 0755);
        WriteFile("etc/cards", text);
    }

    void WriteFile(const char* name, const std::string& text) {
        FILE* file = std::fopen(Path(name).c_str(), "w");
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }

    // A path under the test's folder as the calls list shows it: {dir}/NAME.
    std::string Relative(const std::string& path) const {
        const std::string root = dir.path().toStdString();
        return path.rfind(root + "/", 0) == 0 ? "{dir}" + path.substr(root.size()) : path;
    }

    // Makes the stand-in for /dev/port: 64 KiB, one byte per port, each byte its port's low
    // half so a read shows where it came from.
    void MakeDevPort(size_t size = 0x10000) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>(i & 0xFF);
        }
        FILE* file = std::fopen(Path("port").c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }

    void WriteLockdown(const char* text) {
        FILE* file = std::fopen(Path("lockdown").c_str(), "w");
        std::fputs(text, file);
        std::fclose(file);
    }

    // Whether the card's ports were asked for (ioperm): the card was reached.
    bool Reached() const {
        return std::any_of(calls.begin(), calls.end(),
                           [](const std::string& call) { return call.rfind("ioperm", 0) == 0; });
    }

    // The calls without those on the card's lock and the list of cards, for tests about the
    // ports and privileges alone.
    static std::vector<std::string> PortCalls(std::vector<std::string> calls) {
        std::erase_if(calls, [](const std::string& call) {
            return call.rfind("lock: ", 0) == 0 || call.rfind("list: ", 0) == 0;
        });
        return calls;
    }

    static std::string Octal(unsigned value) {
        char text[16];
        std::snprintf(text, sizeof text, "0%o", value);
        return text;
    }

  private:
    std::map<int, unsigned> nodeMinor;  // descriptors open on a Comedi node's stand-in

    void Note(std::string call) { calls.push_back(std::move(call)); }
    // The folder a descriptor is open on.
    static std::string FolderPath(int fd) {
        char path[PATH_MAX] = {};
        const ssize_t length =
            ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
        return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
    }
    std::string Tag(int fd) const {
        auto found = tagged.find(fd);
        return found == tagged.end() ? "" : found->second;
    }
    std::string TagOf(const std::string& path) const {
        if (path.rfind(Path("lock") + "/", 0) == 0) {
            return "lock: ";
        }
        return path.rfind(Path("etc") + "/", 0) == 0 ? "list: " : "";
    }
    bool Inside(const std::string& path) const {
        return path.rfind(dir.path().toStdString() + "/", 0) == 0;
    }
    static int Fail(int error) {
        if (error == 0) {
            return 0;
        }
        errno = error;
        return -1;
    }
};
