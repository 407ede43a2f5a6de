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

bool Set(const char* value) {
    return value != nullptr && *value != '\0';
}

// The probe's connection, kept until the toolkit has its own: an X server with no other client
// (a bare Xvfb, an X session of one program) resets when its last client leaves, and would be
// resetting just as the toolkit connects.
xcb_connection_t* heldConnection = nullptr;

std::string ReachX11(const std::string& display) {
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(display.c_str(), &screen);
    const int error = xcb_connection_has_error(connection);
    if (error == 0 && heldConnection == nullptr) {
        heldConnection = connection;
    } else {
        xcb_disconnect(connection);
    }
    switch (error) {
        case 0:
            return {};
        case XCB_CONN_CLOSED_PARSE_ERR:
            return "it is not a display's name";
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return "the X server has no such screen";
        default:
            return "no X server accepts a connection there";
    }
}

std::string ReachWayland(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) {
        return "the socket's path is too long";
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::string("cannot make a socket: ") + std::strerror(errno);
    }
    const int connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(fd);
    if (connected != 0) {
        return "no compositor answers at " + ShownSetting(socketPath) + " (" +
               std::strerror(error) + ")";
    }
    return {};
}

}  // namespace

DisplayProbes RealDisplayProbes() {
    return {ReachX11, ReachWayland};
}

void ReleaseDisplayProbe() {
    if (heldConnection != nullptr) {
        xcb_disconnect(heldConnection);
        heldConnection = nullptr;
    }
}

std::string MissingDisplay(const std::function<const char*(const char*)>& environment,
                           const char* platformArgument, const DisplayProbes& probes) {
    const char* x11 = environment("DISPLAY");
    const char* wayland = environment("WAYLAND_DISPLAY");
    // Each display is tried only when it could serve, and once: empty when it answers.
    std::optional<std::string> x11Why;
    std::optional<std::string> waylandWhy;
    auto x11Answers = [&] {
        if (!Set(x11)) {
            return false;
        }
        if (!x11Why) {
            x11Why = probes.x11(x11);
        }
        return x11Why->empty();
    };
    auto waylandAnswers = [&] {
        if (!Set(wayland)) {
            return false;
        }
        if (!waylandWhy) {
            // A name is looked up in XDG_RUNTIME_DIR; a path is the socket itself.
            const char* runtime = environment("XDG_RUNTIME_DIR");
            if (*wayland == '/') {
                waylandWhy = probes.wayland(wayland);
            } else if (Set(runtime)) {
                waylandWhy = probes.wayland(std::string(runtime) + "/" + wayland);
            } else {
                waylandWhy = "XDG_RUNTIME_DIR, where its socket would be, is not set";
            }
        }
        return waylandWhy->empty();
    };
    // QT_QPA_PLATFORM names the platforms to try, in order, separated by semicolons; one that
    // needs no display server (offscreen, vnc, eglfs) always serves.
    const char* platforms = platformArgument ? platformArgument : environment("QT_QPA_PLATFORM");
    if (Set(platforms)) {
        std::string_view rest(platforms);
        while (!rest.empty()) {
            const size_t end = rest.find(';');
            std::string_view platform = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            const std::string_view name = platform.substr(0, platform.find(':'));
            const bool isX11 = name == "xcb";
            const bool isWayland = name.rfind("wayland", 0) == 0;
            if ((isX11 && x11Answers()) || (isWayland && waylandAnswers()) ||
                (!isX11 && !isWayland && !name.empty())) {
                return {};
            }
        }
    } else if (x11Answers() || waylandAnswers()) {
        return {};
    }
    std::string unreachable;
    if (x11Why && !x11Why->empty()) {
        unreachable = "DISPLAY=" + ShownSetting(x11) + " (X11) does not answer: " + *x11Why;
    }
    if (waylandWhy && !waylandWhy->empty()) {
        unreachable += (unreachable.empty() ? "" : "; ") + std::string("WAYLAND_DISPLAY=") +
                       ShownSetting(wayland) + " (Wayland) does not answer: " + *waylandWhy;
    }
    if (!unreachable.empty()) {
        return "no display to show the window on: " + unreachable +
               "; start the program from the desktop session whose display it names";
    }
    if (Set(x11) || Set(wayland)) {
        return "no display to show the window on: " +
               std::string(platformArgument ? "-platform " : "QT_QPA_PLATFORM=") +
               ShownSetting(platforms) +
               " asks for one that is not set (DISPLAY for xcb, WAYLAND_DISPLAY for wayland)";
    }
    return "no display to show the window on: neither DISPLAY (X11) nor WAYLAND_DISPLAY "
           "(Wayland) is set; start the program from a desktop session (or, for tests, under "
           "xvfb-run)";
}

std::string MissingDisplay(int argc, char** argv) {
    const char* platform = nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "-platform" || std::string_view(argv[i]) == "--platform") {
            platform = argv[i + 1];
        }
    }
    return MissingDisplay(
        [](const char* name) { return static_cast<const char*>(std::getenv(name)); }, platform,
        RealDisplayProbes());
}
