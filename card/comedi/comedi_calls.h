// What the Comedi backend needs from comedilib and the machine: the library calls it makes and
// a look at the device node before anything opens it. The program uses RealComediCalls(); tests
// put a Comedi device of their own in its place.
//
// comedilib's types are only declared here, so that including this header does not bring in the
// library's many macros; the code that builds instructions includes <comedilib.h> itself.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "card/result.h"

struct comedi_t_struct;
struct comedi_insnlist_struct;
struct comedi_devconfig_struct;

// What stat(2) says of a path, with the owning group's name.
struct NodeInfo {
    bool characterDevice = false;
    unsigned major = 0;   // the device's major number, for a character device
    mode_t mode = 0;      // permission bits
    std::string owner;    // user name, or the number when it has none
    std::string group;    // group name, or the number when it has none
    bool mayOpen = true;  // this user may open it for reading and writing (access(2))
};

// Each entry does what the comedilib function of the same name does; on failure comedilib
// records an error number that `errnum` returns.
struct ComediCalls {
    // comedi_open, with the node's descriptor made close-on-exec.
    std::function<comedi_t_struct*(const char* path)> open;
    std::function<int(comedi_t_struct*)> close;
    std::function<int(comedi_t_struct*, unsigned subdevice)> lock;
    std::function<int(comedi_t_struct*, unsigned subdevice)> unlock;
    std::function<int(comedi_t_struct*)> getNSubdevices;
    std::function<int(comedi_t_struct*, unsigned subdevice)> getSubdeviceType;
    std::function<int(comedi_t_struct*, unsigned subdevice)> getNChannels;
    std::function<std::string(comedi_t_struct*)> driverName;
    std::function<std::string(comedi_t_struct*)> boardName;
    std::function<int(comedi_t_struct*, comedi_insnlist_struct*)> doInsnList;
    std::function<int(comedi_t_struct*, unsigned subdevice, unsigned writeMask, unsigned* bits,
                      unsigned baseChannel)>
        dioBitfield2;
    // comedi_errno() and comedi_strerror().
    std::function<int()> errnum;
    std::function<std::string(int)> strerror;

    // Not comedilib: stat(2) of the node, so that nothing but a Comedi device is ever opened.
    // A failure carries stat's errno.
    std::function<Result<NodeInfo>(const std::string& path)> inspectNode;
    // Not comedilib either: the COMEDI_DEVCONFIG request on an open legacy node (`fd`), which
    // attaches the driver `config` names at its options, or detaches the device (null). 0, or
    // -1 with errno; root's, for dio-loopback-attach.
    std::function<int(int fd, comedi_devconfig_struct* config)> devconfig;
};

// comedilib and the machine themselves.
const ComediCalls& RealComediCalls();
