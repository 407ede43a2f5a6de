/*
 * Connects the table of calls and paths in CardHost to the real Linux machine. Simple system calls
 * are passed straight through or wrapped in a small lambda; those that need several steps, such as
 * capabilities, groups, threads and running a program, have a function here. The table is built
 * once and handed out by reference. The two file readers at the end work through whatever table
 * they are given, so they run equally on a replacement.
 */
#include "card/linux/card_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/capability.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <vector>

#include "card/comedi/comedi_calls.h"
#include "card/messages.h"

#if defined(__i386__) || defined(__x86_64__)
#include <sys/io.h>
// Only x86 has port instructions; elsewhere the three functions below still compile, but access is
// refused at ioperm.
#define DIO_HAVE_PORT_INSTRUCTIONS 1
#endif

namespace {

int RealIoperm(unsigned long first, unsigned long count, int on) {
#ifdef DIO_HAVE_PORT_INSTRUCTIONS
    return ::ioperm(first, count, on);
#else
    (void)first;
    (void)count;
    (void)on;
    // Fails as a kernel without the call would, so callers need only their usual errno handling.
    errno = ENOSYS;
    return -1;
#endif
}

// Requires that ioperm has granted the port; on x86 the instruction otherwise faults and the
// process gets SIGSEGV.
uint8_t RealInb(uint16_t port) {
#ifdef DIO_HAVE_PORT_INSTRUCTIONS
    return ::inb(port);
#else
    (void)port;
    return 0xFF;
#endif
}

// The library's outb takes the value first and the port second, the reverse of this signature.
void RealOutb(uint16_t port, uint8_t value) {
#ifdef DIO_HAVE_PORT_INSTRUCTIONS
    ::outb(value, port);
#else
    (void)port;
    (void)value;
#endif
}

// Looks at the effective set, the one the kernel consults; a capability that is merely permitted
// does not count. A failed query is reported as not held.
bool RealHasRawIo() {
    cap_t caps = cap_get_proc();
    if (caps == nullptr) {
        return false;
    }
    cap_flag_value_t value = CAP_CLEAR;
    bool held = cap_get_flag(caps, CAP_SYS_RAWIO, CAP_EFFECTIVE, &value) == 0 && value == CAP_SET;
    cap_free(caps);
    return held;
}

// The kernel offers no way to clear this flag again, and child processes inherit it.
int RealForbidNewPrivileges() {
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

// A fresh cap_t has every flag clear, so installing it empties the effective, permitted and
// inheritable sets in one call. The ambient set is not part of a cap_t and needs its own step.
int RealDropAllCapabilities() {
    cap_t none = cap_init();
    if (none == nullptr) {
        return -1;
    }
    int result = cap_set_proc(none);
    // cap_free may change errno, so the reason is kept across it.
    int saved = errno;
    cap_free(none);
    if (result != 0) {
        errno = saved;
        return -1;
    }
    // The ambient set cannot outlive the permitted set, but say so plainly; a kernel without
    // ambient capabilities answers EINVAL, which leaves nothing to clear.
    if (cap_reset_ambient() != 0 && errno != EINVAL) {
        return -1;
    }
    return 0;
}

// Errs towards yes: if either state cannot be obtained the answer is true, and the short circuit
// keeps a null pointer away from cap_compare.
bool RealHoldsAnyCapability() {
    cap_t caps = cap_get_proc();
    cap_t none = cap_init();
    bool any = caps == nullptr || none == nullptr || cap_compare(caps, none) != 0;
    cap_free(caps);
    cap_free(none);
    return any;
}

// Each thread has one numbered folder here; skipping names that start with a dot leaves out "."
// and "..".
int RealThreadCount() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(tasks);
    return count;
}

// The strings of the entry live in the buffer, but only the number leaves this function. A failed
// lookup and an unknown name give the same empty result.
std::optional<gid_t> RealGroupId(const char* name) {
    std::vector<char> buffer(4096);
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return std::nullopt;
    }
    return found->gr_gid;
}

// The effective group is tested separately because the supplementary list need not contain it.
bool RealInGroup(gid_t wanted) {
    if (::getegid() == wanted) {
        return true;
    }
    // A size of 0 asks only for the number of groups; the second call fills the vector. If that
    // fails, got is -1 and the loop does not run.
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
    const int got = ::getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<size_t>(i)] == wanted) {
            return true;
        }
    }
    return false;
}

// The initial user namespace maps every user id to itself: "0 0 4294967295". A namespace made
// by unshare maps a few ids (root to the user who made it), or none yet.
bool RealInInitialUserNamespace() {
    std::ifstream map("/proc/self/uid_map");
    unsigned long long inside = 1, outside = 1, count = 0;
    std::string rest;
    if (!(map >> inside >> outside >> count)) {
        return false;
    }
    // The count is 2^32 - 1. Any further word in the file means a second range, which the initial
    // namespace does not have, so it also gives false.
    const bool whole = inside == 0 && outside == 0 && count == 4294967295ULL;
    return whole && !(map >> rest);
}

std::string RealExecutablePath() {
    char path[PATH_MAX];
    // readlink writes no terminating null, so the string is built from the returned length.
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return "<installed dio-loopback>";
    }
    return std::string(path, static_cast<size_t>(length));
}

// The command must hold at least the program's path, since argv[0] is what gets run. That path is
// used as given: posix_spawn does not search PATH.
Result<int> RealRun(const std::vector<std::string>& command) {
    const std::string shown = Joined(command, " ");
    // argv needs writable char pointers, so it points into this copy, which must stay unchanged
    // until the program has been started.
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    // This is the child's whole environment; nothing of the caller's, such as LD_PRELOAD, is
    // passed on.
    char* env[] = {path, nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so errno is not consulted here.
    if (int error = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env); error != 0) {
        return Failure{"cannot run " + shown + ": " + std::strerror(error), error};
    }
    int status = 0;
    // A signal handled by this process can interrupt the wait; retrying keeps the child from being
    // left unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            const int error = errno;
            return Failure{"cannot wait for " + shown + ": " + std::strerror(error), error};
        }
    }
    // Without WUNTRACED, waitpid reports only a child that has ended, so these two cases cover it:
    // exit 3 gives 3, and death by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference may be stored.
// Designated initializers must follow the order of declaration, so a new entry goes in the same
// place here as in the struct.
const CardHost& RealCardHost() {
    static const CardHost host{
        .calls = SystemCalls{
            .ioperm = RealIoperm,
            .inb = RealInb,
            .outb = RealOutb,
            .open = [](const char* path, int flags) { return ::open(path, flags); },
            .pread = ::pread,
            .pwrite = ::pwrite,
            .close = ::close,
            .getuid = ::getuid,
            .geteuid = ::geteuid,
            .threadCount = RealThreadCount,
            .hasRawIoCapability = RealHasRawIo,
            .forbidNewPrivileges = RealForbidNewPrivileges,
            .dropAllCapabilities = RealDropAllCapabilities,
            .holdsAnyCapability = RealHoldsAnyCapability,
            .executablePath = RealExecutablePath,
            .getgid = ::getgid,
            .getegid = ::getegid,
            .getpid = ::getpid,
            .programName = [] { return std::string(program_invocation_short_name); },
            .openFile = [](const char* path, int flags,
                           mode_t mode) { return ::open(path, flags, mode); },
            .lstat = [](const char* path, struct stat* info) { return ::lstat(path, info); },
            .fstat = [](int fd, struct stat* info) { return ::fstat(fd, info); },
            .fchmod = ::fchmod,
            .flock = ::flock,
            .mkdir = [](const char* path, mode_t mode) { return ::mkdir(path, mode); },
            .fchown = ::fchown,
            .groupId = RealGroupId,
            .inGroup = RealInGroup,
            .inInitialUserNamespace = RealInInitialUserNamespace,
            .openat = [](int folder, const char* name, int flags,
                         mode_t mode) { return ::openat(folder, name, flags, mode); },
            .mkdirat = ::mkdirat,
            .fchmodat = [](int folder, const char* name,
                           mode_t mode) { return ::fchmodat(folder, name, mode, 0); },
            .fstatat = ::fstatat,
            .unlinkat = [](int folder, const char* name) { return ::unlinkat(folder, name, 0); },
            .renameat = [](int folder, const char* from,
                           const char* to) { return ::renameat(folder, from, folder, to); },
            .ftruncate = ::ftruncate,
            .run = RealRun,
        },
        .pciDevicesDir = "/sys/bus/pci/devices",
        .lockdownFile = "/sys/kernel/security/lockdown",
        .devPortPath = "/dev/port",
        .cardListFile = "/etc/dio-loopback/cards",
        .lockDir = "/run/lock/dio-loopback",
        .lockGroup = "iocard",
        .ioportsFile = "/proc/ioports",
        .comedi = &RealComediCalls(),
        .comediClassDir = "/sys/class/comedi",
        .comediProcFile = "/proc/comedi",
        .attachedFile = "/run/dio-loopback/attached",
        .modprobe = "/sbin/modprobe",
        .moduleDir = "/sys/module",
        .legacyMinorsFile = "/sys/module/comedi/parameters/comedi_num_legacy_minors",
    };
    return host;
}

// Reads by offset and leaves the descriptor's file position alone. The limit is tested before each
// read, not within it: with a limit of 5000, a first read of 4096 bytes is followed by another,
// and up to 8192 bytes come back. A caller that must refuse long files compares the size itself.
Result<std::string> ReadOpenFile(const SystemCalls& calls, int fd, size_t limit) {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while (text.size() < limit &&
           (n = calls.pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    if (n < 0) {
        const int error = errno;
        return Failure{std::strerror(error), error};
    }
    return text;
}

// The descriptor is closed whether or not the read worked; the failure already carries its own
// copy of errno, so close cannot disturb it.
Result<std::string> ReadKernelFile(const SystemCalls& calls, const std::string& path,
                                   size_t limit) {
    const int fd = calls.openFile(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
    if (fd < 0) {
        const int error = errno;
        return Failure{std::strerror(error), error};
    }
    Result<std::string> text = ReadOpenFile(calls, fd, limit);
    calls.close(fd);
    return text;
}
