/*
 * Opens a way to the card's ports and explains a refusal in terms the user can act on.
 * TakePortPermission picks ioperm or the port device by the method asked for; either route returns
 * a backend with the name of the way, or a failure that keeps the errno beside the worded reason.
 * That errno steers the fallback, and for EPERM both routes ask PermissionRefusedReason, which
 * looks at the capability first and at kernel lockdown second.
 */
#include "card/linux/ports/port_permission.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "card/card_address.h"
#include "card/linux/ports/devport_ports.h"
#include "card/linux/ports/ioperm_ports.h"
#include "card/messages.h"

namespace {

std::string ErrnoName(int error) {
    switch (error) {
        case ENOSYS:
            return "ENOSYS";
        case EPERM:
            return "EPERM";
        case ENOENT:
            return "ENOENT";
        case EACCES:
            return "EACCES";
        case EINVAL:
            return "EINVAL";
        default:
            return "errno " + std::to_string(error);
    }
}

// Gives the system's text and the symbolic name, such as "Operation not permitted, EPERM".
std::string Because(int error) {
    return std::string(std::strerror(error)) + ", " + ErrnoName(error);
}

std::string IopermFailure(const CardHost& host, int error, uint16_t base) {
    std::string what = "ioperm(" + HexPort(base) + ", 8, 1) failed (" + Because(error) + "): ";
    switch (error) {
        case ENOSYS:
            return what +
                   "the kernel was built without I/O port permission support; use "
                   "KIVLIB_PORTS=devport to reach the ports through /dev/port";
        case EPERM:
            return what + PermissionRefusedReason(host);
        default:
            return what + "the kernel refused the card's eight ports";
    }
}

// `iopermLeft`: ioperm is still a way to try (it was not the one that just failed).
std::string DevPortFailure(const CardHost& host, int error, bool iopermLeft) {
    // The flag shapes the advice: after an ENOSYS from ioperm, sending the user back to it would
    // lead nowhere.
    std::string what = "cannot open " + host.devPortPath + " (" + Because(error) + "): ";
    switch (error) {
        case ENOENT:
            return what +
                   "the device does not exist: the kernel was built without it "
                   "(CONFIG_DEVPORT), or this is a container that does not pass it through" +
                   (iopermLeft ? "; use ioperm instead (leave KIVLIB_PORTS unset)" : "");
        case EACCES:
            return what +
                   "its mode does not let this user open it read-write (it is usually "
                   "crw-r----- root:kmem); " +
                   (iopermLeft ? "use ioperm with the capability instead (leave KIVLIB_PORTS "
                                 "unset), or run the program as root"
                               : "run the program as root");
        case EPERM:
            return what + PermissionRefusedReason(host);
        default:
            return what + "the kernel refused it";
    }
}

Result<PortReach> ThroughIoperm(const CardHost& host, uint16_t base) {
    if (std::optional<Failure> refused = TakeIopermPermission(host.calls, base)) {
        // The errno travels on because TakePortPermission compares it with ENOSYS; the worded
        // reason alone would not do.
        return Failure{IopermFailure(host, refused->errnum, base), refused->errnum};
    }
    return PortReach{std::make_unique<IopermPorts>(host.calls, base), "ioperm"};
}

Result<PortReach> ThroughDevPort(const CardHost& host, uint16_t base, bool iopermLeft) {
    Result<int> opened = OpenDevPort(host.calls, host.devPortPath);
    if (!opened.ok()) {
        return Failure{DevPortFailure(host, opened.failure.errnum, iopermLeft),
                       opened.failure.errnum};
    }
    // The backend takes over the descriptor and closes it when destroyed.
    return PortReach{std::make_unique<DevPortPorts>(host.calls, *opened.value, base),
                     host.devPortPath};
}

}  // namespace

std::string ReadLockdownState(const std::string& path) {
    std::ifstream file(path);
    std::string text;
    if (!file || !std::getline(file, text)) {
        return {};
    }
    // The file marks the active mode with brackets: "none [integrity] confidentiality" has them at
    // 5 and 15, so 9 characters from 6 give "integrity". Without an opening bracket both searches
    // give npos.
    size_t open = text.find('[');
    size_t close = text.find(']', open);
    if (open == std::string::npos || close == std::string::npos) {
        return {};
    }
    return text.substr(open + 1, close - open - 1);
}

std::string PermissionRefusedReason(const CardHost& host) {
    // Asked first, since a missing capability is enough for a refusal whatever the lockdown state,
    // and the user can grant it.
    if (!host.calls.hasRawIoCapability()) {
        return "the program does not hold CAP_SYS_RAWIO, which raw port access needs; grant it "
               "to the installed program once with: sudo setcap cap_sys_rawio+ep " +
               host.calls.executablePath();
    }
    std::string lockdown = ReadLockdownState(host.lockdownFile);
    // Empty means that no state could be read; it shares this branch with "none", and the text in
    // brackets tells the two apart.
    if (lockdown.empty() || lockdown == "none") {
        return "the kernel refuses raw port access although the program holds CAP_SYS_RAWIO, "
               "and kernel lockdown is not the cause (" +
               host.lockdownFile + (lockdown.empty() ? " cannot be read" : " says none") +
               "); a security module (SELinux, AppArmor) or a container may be blocking it";
    }
    return "the kernel refuses raw port access although the program holds CAP_SYS_RAWIO: kernel "
           "lockdown is in force (" +
           lockdown + " in " + host.lockdownFile +
           "), usually because the PC booted with Secure Boot; raw port access needs Secure "
           "Boot turned off in the firmware setup, or reach the card through the kernel's "
           "Comedi driver instead, which lockdown allows (KIVLIB_CARD=comedi:/dev/comediN)";
}

Result<PortReach> TakePortPermission(const CardHost& host, PortMethod method, uint16_t base) {
    if (method == PortMethod::DevPort) {
        // The user chose this way, so ioperm has not been tried and may still be suggested.
        return ThroughDevPort(host, base, true);
    }
    Result<PortReach> permission = ThroughIoperm(host, base);
    // Only ENOSYS goes on to the port device, and only when ioperm was not asked for by name. An
    // EPERM, for one, is returned with its own reason.
    if (method == PortMethod::Ioperm || permission.ok() || permission.failure.errnum != ENOSYS) {
        return permission;
    }
    Result<PortReach> fallback = ThroughDevPort(host, base, false);
    if (!fallback.ok()) {
        // Only the text is replaced; errnum stays the one from opening the port device.
        fallback.failure.error =
            "ioperm is not in this kernel (ENOSYS), and the fallback failed: " +
            fallback.failure.error +
            "; no way to the ports is left on this machine: use a kernel with "
            "I/O port permission support or /dev/port (Debian's own kernels have "
            "both)";
    }
    return fallback;
}
