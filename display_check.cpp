/*
 * Decides whether a window could be shown by connecting to the displays the environment names, not
 * just by looking at the variables. MissingDisplay asks a NamedDisplays object directly, or
 * through PlatformServes when a platform list is given. That object remembers each attempt, so the
 * failure text comes from the same attempts and is complete only after them. One X connection that
 * answered outlives the check in heldConnection until ReleaseDisplayProbe closes it.
 */
#include "display_check.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "card/messages.h"

namespace {

// An empty value counts as unset, so DISPLAY= is not probed.
bool Set(const char* value) {
    return value != nullptr && *value != '\0';
}

// The probe's connection, kept until the toolkit has its own: an X server with no other client
// (a bare Xvfb, an X session of one program) resets when its last client leaves, and would be
// resetting just as the toolkit connects.
xcb_connection_t* heldConnection = nullptr;

std::optional<Failure> ReachX11(const std::string& display) {
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(display.c_str(), &screen);
    // xcb_connect returns an object even on failure, so the error has to be asked for, and the
    // object still has to be given back with xcb_disconnect.
    const int error = xcb_connection_has_error(connection);
    // Only the first connection that answers is held. A failed or further one is closed here,
    // which is why the error was read beforehand.
    if (error == 0 && heldConnection == nullptr) {
        heldConnection = connection;
    } else {
        xcb_disconnect(connection);
    }
    switch (error) {
        case 0:
            return std::nullopt;
        case XCB_CONN_CLOSED_PARSE_ERR:
            return Failure{"it is not a display's name"};
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return Failure{"the X server has no such screen"};
        default:
            return Failure{"no X server accepts a connection there"};
    }
}

std::optional<Failure> ReachWayland(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero: where sun_path has 108 bytes, 107 characters
    // still fit and 108 are refused.
    if (socketPath.size() >= sizeof address.sun_path) {
        return Failure{"the socket's path is too long"};
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        return Failure{std::string("cannot make a socket: ") + std::strerror(error), error};
    }
    const int connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Saved before close, which may overwrite errno; it means something only if connect failed.
    const int error = errno;
    ::close(fd);
    if (connected != 0) {
        return Failure{"no compositor answers at " + ShownSetting(socketPath) + " (" +
                           std::strerror(error) + ")",
                       error};
    }
    return std::nullopt;
}

// The displays the environment names, each tried only when it could serve, and once.
class NamedDisplays {
  public:
    // Both parameters are kept by reference and must outlive this object, as they do within one
    // MissingDisplay call.
    NamedDisplays(const std::function<const char*(const char*)>& environment,
                  const DisplayProbes& probes)
        : environment_(environment),
          probes_(probes),
          x11_(environment("DISPLAY")),
          wayland_(environment("WAYLAND_DISPLAY")) {}

    bool AnyNamed() const { return Set(x11_) || Set(wayland_); }

    bool X11Answers() {
        if (!Set(x11_)) {
            return false;
        }
        // An empty x11Why_ means either not tried yet or answered, so the flag is needed to tell
        // them apart. With it, "xcb;xcb" connects once.
        if (!x11Tried_) {
            x11Tried_ = true;
            x11Why_ = probes_.x11(x11_);
        }
        return !x11Why_;
    }

    bool WaylandAnswers() {
        if (!Set(wayland_)) {
            return false;
        }
        if (!waylandTried_) {
            waylandTried_ = true;
            // A name is looked up in XDG_RUNTIME_DIR; a path is the socket itself.
            const char* runtime = environment_("XDG_RUNTIME_DIR");
            // With XDG_RUNTIME_DIR=/run/user/1000, the name wayland-0 becomes
            // /run/user/1000/wayland-0.
            if (*wayland_ == '/') {
                waylandWhy_ = probes_.wayland(wayland_);
            } else if (Set(runtime)) {
                waylandWhy_ = probes_.wayland(std::string(runtime) + "/" + wayland_);
            } else {
                waylandWhy_ = Failure{"XDG_RUNTIME_DIR, where its socket would be, is not set"};
            }
        }
        return !waylandWhy_;
    }

    // Each display that was tried and did not answer, and why; empty when none was.
    std::string Unanswered() const {
        std::string unanswered;
        if (x11Why_) {
            unanswered =
                "DISPLAY=" + ShownSetting(x11_) + " (X11) does not answer: " + x11Why_->error;
        }
        if (waylandWhy_) {
            unanswered += (unanswered.empty() ? "" : "; ") + std::string("WAYLAND_DISPLAY=") +
                          ShownSetting(wayland_) +
                          " (Wayland) does not answer: " + waylandWhy_->error;
        }
        return unanswered;
    }

  private:
    const std::function<const char*(const char*)>& environment_;
    const DisplayProbes& probes_;
    const char* x11_;
    const char* wayland_;
    bool x11Tried_ = false;
    bool waylandTried_ = false;
    std::optional<Failure> x11Why_;
    std::optional<Failure> waylandWhy_;
};

// Whether one of QT_QPA_PLATFORM's platforms (in order, separated by semicolons) can serve: one
// that needs no display server (offscreen, vnc, eglfs) always does.
bool PlatformServes(std::string_view platforms, NamedDisplays& displays) {
    // Each pass cuts off one entry: "wayland;xcb" gives "wayland" and leaves "xcb", then gives
    // "xcb" and leaves nothing, which ends the loop.
    while (!platforms.empty()) {
        const size_t end = platforms.find(';');
        std::string_view platform = platforms.substr(0, end);
        platforms = end == std::string_view::npos ? std::string_view() : platforms.substr(end + 1);
        // Options after a colon are dropped, so "vnc:size=800x600" is compared as "vnc".
        const std::string_view name = platform.substr(0, platform.find(':'));
        const bool isX11 = name == "xcb";
        // Matches by prefix, so "wayland-egl" counts as Wayland too.
        const bool isWayland = name.rfind("wayland", 0) == 0;
        // A display is probed only when the list reaches its platform, and the first one that
        // serves ends the search. An empty entry, as between two semicolons, is passed over.
        if ((isX11 && displays.X11Answers()) || (isWayland && displays.WaylandAnswers()) ||
            (!isX11 && !isWayland && !name.empty())) {
            return true;
        }
    }
    return false;
}

}  // namespace

DisplayProbes RealDisplayProbes() {
    return {ReachX11, ReachWayland};
}

void ReleaseDisplayProbe() {
    // Calling this with nothing held, or twice, does nothing.
    if (heldConnection != nullptr) {
        xcb_disconnect(heldConnection);
        heldConnection = nullptr;
    }
}

std::optional<Failure> MissingDisplay(const std::function<const char*(const char*)>& environment,
                                      const char* platformArgument, const DisplayProbes& probes) {
    NamedDisplays displays(environment, probes);
    // An argument that is given hides QT_QPA_PLATFORM even when it is empty; DISPLAY and then
    // WAYLAND_DISPLAY are tried in that case.
    const char* platforms = platformArgument ? platformArgument : environment("QT_QPA_PLATFORM");
    if (Set(platforms) ? PlatformServes(platforms, displays)
                       : displays.X11Answers() || displays.WaylandAnswers()) {
        return std::nullopt;
    }
    // Has to follow the attempts above, which fill in the reasons.
    if (const std::string unanswered = displays.Unanswered(); !unanswered.empty()) {
        return Failure{"no display to show the window on: " + unanswered +
                       "; start the program from the desktop session whose display it names"};
    }
    // Reached when a display is named but none was tried, for example QT_QPA_PLATFORM=xcb with
    // only WAYLAND_DISPLAY set. Platforms cannot be null here: without a list, the named display
    // would have been tried and would have either served or left a reason.
    if (displays.AnyNamed()) {
        return Failure{"no display to show the window on: " +
                       std::string(platformArgument ? "-platform " : "QT_QPA_PLATFORM=") +
                       ShownSetting(platforms) +
                       " asks for one that is not set (DISPLAY for xcb, WAYLAND_DISPLAY for "
                       "wayland)"};
    }
    return Failure{
        "no display to show the window on: neither DISPLAY (X11) nor WAYLAND_DISPLAY (Wayland) "
        "is set; start the program from a desktop session (or, for tests, under xvfb-run)"};
}

std::optional<Failure> MissingDisplay(int argc, char** argv) {
    const char* platform = nullptr;
    // Stops one short of the end, so a last -platform without a value is ignored; of several, the
    // last counts.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "-platform" || std::string_view(argv[i]) == "--platform") {
            platform = argv[i + 1];
        }
    }
    // The function object and the probes are temporaries that live until this call returns, long
    // enough for the references NamedDisplays keeps.
    return MissingDisplay(
        [](const char* name) { return static_cast<const char*>(std::getenv(name)); }, platform,
        RealDisplayProbes());
}
