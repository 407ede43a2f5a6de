// The Comedi backend's calls bound to comedilib itself.
#include <comedilib.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

ComediCalls MakeRealComediCalls() {
    ComediCalls c;
    // comedilib opens the node without close-on-exec; nothing the program starts may inherit the
    // card. The process has no other thread yet, so no exec can come in between.
    c.open = [](const char* path) {
        comedi_t* device = ::comedi_open(path);
        if (device != nullptr) {
            const int fd = ::comedi_fileno(device);
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
                ::comedi_close(device);
                return static_cast<comedi_t*>(nullptr);
            }
        }
        return device;
    };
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
    c.errnum = [] { return ::comedi_errno(); };
    c.strerror = [](int error) { return Text(::comedi_strerror(error)); };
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
