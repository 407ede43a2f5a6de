#include "card/linux/start/privileged_start.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "card/linux/start/real_card.h"
#include "card/linux/start/trace_file.h"
#include "card/port_library.h"
#include "card/stderr_report.h"

namespace {

int Refuse(const std::string& reason) {
    ReportOnStderr(reason);
    return 1;
}

}  // namespace

int PrepareProcessForCard(const PortSettings& settings, const CardHost& host) {
    const SystemCalls& calls = host.calls;
    uid_t real = calls.getuid();
    uid_t effective = calls.geteuid();
    if (real != effective) {
        return Refuse("refusing to start set-user-ID (real user " + std::to_string(real) +
                      ", effective user " + std::to_string(effective) +
                      "): the program needs only CAP_SYS_RAWIO; remove the set-user-ID bit "
                      "(sudo chmod u-s " +
                      calls.executablePath() +
                      ") and grant the capability instead (sudo setcap cap_sys_rawio+ep " +
                      calls.executablePath() + ")");
    }

    gid_t realGroup = calls.getgid();
    gid_t effectiveGroup = calls.getegid();
    if (realGroup != effectiveGroup) {
        return Refuse("refusing to start set-group-ID (real group " + std::to_string(realGroup) +
                      ", effective group " + std::to_string(effectiveGroup) +
                      "): the program needs only CAP_SYS_RAWIO; remove the set-group-ID bit "
                      "(sudo chmod g-s " +
                      calls.executablePath() + ")");
    }

    // Port permission and capabilities belong to each thread: taken and dropped here, they
    // would miss any thread already running.
    if (int threads = calls.threadCount(); threads > 1) {
        return Refuse("the card must be prepared before any thread is started, but " +
                      std::to_string(threads) +
                      " are running; PrepareProcessForCard belongs at the top of main()");
    }

    InstallPortLibrary(PrepareCardAccess(settings, host));

    if (calls.forbidNewPrivileges() != 0) {
        return Refuse(std::string("cannot forbid new privileges: ") + std::strerror(errno));
    }
    if (calls.dropAllCapabilities() != 0) {
        return Refuse(std::string("cannot drop the process's capabilities: ") +
                      std::strerror(errno));
    }
    if (calls.holdsAnyCapability()) {
        return Refuse("capabilities are still held after dropping them all; refusing to go on");
    }
    // Only now: a trace path is the user's to choose, and with a capability still held it could
    // name a device such as /dev/port. Without one it opens what this user may open, no more.
    OpenPortTrace(settings.trace.value_or(std::string()), host);
    return 0;
}

int PrepareProcessForCard() {
    return PrepareProcessForCard(ReadPortSettings(), RealCardHost());
}
