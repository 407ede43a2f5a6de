// The Comedi backend's calls bound to comedilib itself.
#include <comedilib.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "card/comedi/comedi_calls.h"

namespace {

std::string GroupName(gid_t gid) {
    std::vector<char> buffer(4096);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        return found->gr_name;
    }
    return std::to_string(gid);
}

std::string UserName(uid_t uid) {
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

std::string Text(const char* text) {
    return text ? std::string(text) : std::string();
}

// Why the last open failed before comedilib was asked, for `errnum`; 0 when comedilib knows.
int openError = 0;

// comedilib opens a path read-write and nothing more. The node is opened here first, so that a
// path that is not a Comedi device after all (swapped since it was looked at) is never made a
// controlling terminal or waited on, and what was opened is checked to be Comedi's; comedilib
// then opens that very device through /proc/self/fd, so the check and its open meet one inode.
comedi_t* OpenComediDevice(const char* path) {
    openError = 0;
    const int fd = ::open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        openError = errno;
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode) ||
        ::major(info.st_rdev) != COMEDI_MAJOR) {
        ::close(fd);
        openError = ENOTTY;
        return nullptr;
    }
    comedi_t* device = ::comedi_open(("/proc/self/fd/" + std::to_string(fd)).c_str());
    ::close(fd);
    if (device == nullptr) {
        return nullptr;
    }
    // comedilib opens without close-on-exec; nothing the program starts may inherit the card. The
    // process has no other thread yet, so no exec can come in between.
    const int opened = ::comedi_fileno(device);
    const int flags = ::fcntl(opened, F_GETFD);
    if (flags < 0 || ::fcntl(opened, F_SETFD, flags | FD_CLOEXEC) != 0) {
        openError = errno;
        ::comedi_close(device);
        return nullptr;
    }
    return device;
}

ComediCalls MakeRealComediCalls() {
    ComediCalls c;
    c.open = OpenComediDevice;
    c.close = [](comedi_t* device) { return ::comedi_close(device); };
    c.lock = [](comedi_t* device, unsigned s) { return ::comedi_lock(device, s); };
    c.unlock = [](comedi_t* device, unsigned s) { return ::comedi_unlock(device, s); };
    c.getNSubdevices = [](comedi_t* device) { return ::comedi_get_n_subdevices(device); };
    c.getSubdeviceType = [](comedi_t* device, unsigned s) {
        return ::comedi_get_subdevice_type(device, s);
    };
    c.getNChannels = [](comedi_t* device, unsigned s) {
        return ::comedi_get_n_channels(device, s);
    };
    c.driverName = [](comedi_t* device) { return Text(::comedi_get_driver_name(device)); };
    c.boardName = [](comedi_t* device) { return Text(::comedi_get_board_name(device)); };
    c.doInsnList = [](comedi_t* device, comedi_insnlist* list) {
        return ::comedi_do_insnlist(device, list);
    };
    c.dioBitfield2 = [](comedi_t* device, unsigned s, unsigned mask, unsigned* bits,
                        unsigned base) {
        return ::comedi_dio_bitfield2(device, s, mask, bits, base);
    };
    c.errnum = [] { return openError != 0 ? std::exchange(openError, 0) : ::comedi_errno(); };
    c.strerror = [](int error) { return Text(::comedi_strerror(error)); };
    c.devconfig = [](int fd, comedi_devconfig* config) {
        return ::ioctl(fd, COMEDI_DEVCONFIG, config);
    };
    c.inspectNode = [](const std::string& path) -> Result<NodeInfo> {
        NodeInfo node;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            const int error = errno;
            return Failure{std::strerror(error), error};
        }
        node.characterDevice = S_ISCHR(info.st_mode);
        node.major = node.characterDevice ? ::major(info.st_rdev) : 0;
        node.mode = info.st_mode & 07777;
        node.owner = UserName(info.st_uid);
        node.group = GroupName(info.st_gid);
        // Asked of the real user, as the open will be: the programs never run set-user-ID.
        node.mayOpen = ::access(path.c_str(), R_OK | W_OK) == 0;
        return node;
    };
    return c;
}

}  // namespace

const ComediCalls& RealComediCalls() {
    static const ComediCalls calls = MakeRealComediCalls();
    return calls;
}
