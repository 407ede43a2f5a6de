// What the card layer needs from the machine: a thin layer over the system calls that reach
// ports and privileges, and the places in the file system it reads. The program uses
// RealCardHost(); tests put a replacement in its place, so every decision runs without hardware.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "card/result.h"

// comedilib, as card/comedi/comedi_calls.h declares it.
struct ComediCalls;

// Each entry does what the system call of the same name does: -1 (or a negative count) with
// errno set on failure. Filled by name (designated initializers, or one assignment each), never
// by position: getuid and geteuid, getgid and getegid have one type, and swapped they would
// still compile.
struct SystemCalls {
    std::function<int(unsigned long first, unsigned long count, int on)> ioperm;
    // Port instructions; reached only once ioperm has granted the port.
    std::function<uint8_t(uint16_t port)> inb;
    std::function<void(uint16_t port, uint8_t value)> outb;

    std::function<int(const char* path, int flags)> open;
    std::function<ssize_t(int fd, void* buffer, size_t count, off_t offset)> pread;
    std::function<ssize_t(int fd, const void* buffer, size_t count, off_t offset)> pwrite;
    std::function<int(int fd)> close;

    std::function<uid_t()> getuid;
    std::function<uid_t()> geteuid;
    // Threads in the process (entries of /proc/self/task), or -1 when that cannot be read.
    std::function<int()> threadCount;

    // CAP_SYS_RAWIO in the effective set.
    std::function<bool()> hasRawIoCapability;
    // No execve may ever grant privileges again (PR_SET_NO_NEW_PRIVS). 0, or -1 with errno.
    std::function<int()> forbidNewPrivileges;
    // Clears the effective, permitted, inheritable and ambient sets. 0, or -1 with errno.
    std::function<int()> dropAllCapabilities;
    // Any capability left in the effective, permitted or inheritable set.
    std::function<bool()> holdsAnyCapability;

    // The running program's file, for the capability advice.
    std::function<std::string()> executablePath;

    std::function<gid_t()> getgid;
    std::function<gid_t()> getegid;
    std::function<pid_t()> getpid;
    // The running program's short name, as messages and the card's lock show it.
    std::function<std::string()> programName;

    // Files the card layer keeps or reads beside the ports: the access trace, the card's lock,
    // the list of cards root allows. `openFile` may create the file, with `mode`.
    std::function<int(const char* path, int flags, mode_t mode)> openFile;
    std::function<int(const char* path, struct stat* info)> lstat;
    std::function<int(int fd, struct stat* info)> fstat;
    std::function<int(int fd, mode_t mode)> fchmod;
    std::function<int(int fd, int operation)> flock;
    std::function<int(const char* path, mode_t mode)> mkdir;
    std::function<int(int fd, uid_t owner, gid_t group)> fchown;
    // The group's number, or nothing when there is no such group.
    std::function<std::optional<gid_t>(const char* name)> groupId;
    // The process's effective or one of its supplementary groups is this one.
    std::function<bool(gid_t group)> inGroup;
    // The process is in the machine's own user namespace, where root is the machine's root (not
    // a root that `unshare -r` made, whose capabilities reach nothing outside).
    std::function<bool()> inInitialUserNamespace;

    // A folder's files reached through the folder's descriptor, so that no later step walks the
    // path again (dio-loopback-attach's record): as openat, mkdirat, fchmodat (flags 0),
    // fstatat, unlinkat (flags 0) and renameat within one folder.
    std::function<int(int folder, const char* name, int flags, mode_t mode)> openat;
    std::function<int(int folder, const char* name, mode_t mode)> mkdirat;
    std::function<int(int folder, const char* name, mode_t mode)> fchmodat;
    std::function<int(int folder, const char* name, struct stat* info, int flags)> fstatat;
    std::function<int(int folder, const char* name)> unlinkat;
    std::function<int(int folder, const char* from, const char* to)> renameat;
    std::function<int(int fd, off_t length)> ftruncate;
    // Not one system call: runs `command` (the program's path, then its arguments) with no shell
    // and PATH=/usr/sbin:/usr/bin:/sbin:/bin alone, and waits for it. Its exit status (128 + the
    // signal that ended it), or why it could not be run or waited for, with the errno.
    std::function<Result<int>(const std::vector<std::string>& command)> run;
};

struct CardHost {
    SystemCalls calls;
    std::string pciDevicesDir;  // one folder per PCI device, named DDDD:BB:DD.F
    // The kernel's lockdown state, e.g. "none [integrity] confidentiality".
    std::string lockdownFile;
    std::string devPortPath;  // the device that reaches every I/O port
    // The cards that users other than root may reach with CAP_SYS_RAWIO, one a line.
    std::string cardListFile;
    // Where each real card's locks are kept: a folder that only root and the group
    // `lockGroup` may write.
    std::string lockDir;
    std::string lockGroup;
    // The I/O port ranges that drivers hold, as the kernel lists them.
    std::string ioportsFile;
    // comedilib, for a card run by the kernel's Comedi driver (it must outlive the card's set-up;
    // the card keeps a copy), and the class folder that links each Comedi node to its device.
    const ComediCalls* comedi = nullptr;
    std::string comediClassDir;
    // What the Comedi core says of its attached devices: one line per minor with its driver,
    // board and number of subdevices.
    std::string comediProcFile;
    // The Comedi nodes dio-loopback-attach made for the card list's `attach` lines, one
    // "BASE /dev/comediN" a line; root's, kept until the next boot.
    std::string attachedFile;
    // What dio-loopback-attach loads the drivers with, where the kernel shows a module loaded
    // (a folder of the module's name), and the number of legacy Comedi nodes it was loaded with.
    std::string modprobe;
    std::string moduleDir;
    std::string legacyMinorsFile;
};

// The machine itself.
const CardHost& RealCardHost();

// The text of the open file `fd`, read through `calls` from its start until its end, or until
// `limit` bytes or a little more have been read; or why not, with pread's errno.
Result<std::string> ReadOpenFile(const SystemCalls& calls, int fd, size_t limit);

// A file the kernel writes (/proc/comedi, a module's parameter in /sys): its text, read as
// ReadOpenFile reads it, or the failure with the errno that stopped the open or the read.
Result<std::string> ReadKernelFile(const SystemCalls& calls, const std::string& path, size_t limit);
