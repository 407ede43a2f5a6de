#include "display_check.h"

#include <cstdlib>
#include <string_view>

#include "card/messages.h"

namespace {

bool Set(const char* value) {
    return value != nullptr && *value != '\0';
}

}  // namespace

std::string MissingDisplay(const std::function<const char*(const char*)>& environment,
                           const char* platformArgument) {
    const bool x11 = Set(environment("DISPLAY"));
    const bool wayland = Set(environment("WAYLAND_DISPLAY"));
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
            if ((name == "xcb" && x11) || (name.rfind("wayland", 0) == 0 && wayland) ||
                (name != "xcb" && name.rfind("wayland", 0) != 0 && !name.empty())) {
                return {};
            }
        }
    } else if (x11 || wayland) {
        return {};
    }
    if (x11 || wayland) {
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
        [](const char* name) { return static_cast<const char*>(std::getenv(name)); }, platform);
}
