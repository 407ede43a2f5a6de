// Starts a program in the current X display and measures how long it takes to show its window:
// until the server maps it, and until its contents are painted (Qt gives its windows no
// background of their own, so an unpainted one shows the black of the virtual framebuffer's
// root; the first paint fills it with the window colour). Then it reads the program's peak memory,
// ends it and prints
//
//   map_ms N
//   paint_ms N
//   hwm_kb N
//
// usage: launch_probe SETTLE_MS PROGRAM [ARGS...]
// SETTLE_MS: how long the program runs after painting before its peak memory is read.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long PeakMemoryKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// True once the window holds a pixel that is not black.
bool IsPainted(xcb_connection_t* connection, xcb_window_t window) {
    auto* geometry =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    if (geometry == nullptr) {
        return false;
    }
    uint16_t width = geometry->width;
    uint16_t height = geometry->height;
    std::free(geometry);
    auto* image = xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, width, height, ~0u),
        nullptr);
    if (image == nullptr) {
        return false;
    }
    const uint8_t* data = xcb_get_image_data(image);
    int length = xcb_get_image_data_length(image);
    bool painted = false;
    static const uint8_t kBlack[3] = {0, 0, 0};
    for (int i = 0; i + 3 < length; i += 4) {
        if (std::memcmp(data + i, kBlack, 3) != 0) {
            painted = true;
            break;
        }
    }
    std::free(image);
    return painted;
}

void Stop(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SETTLE_MS PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    const int settleMs = std::atoi(argv[1]);
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        std::fprintf(stderr, "launch_probe: cannot open the X display\n");
        return 1;
    }
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    // A round trip, so the server watches the root before the program starts.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));

    const Clock::time_point start = Clock::now();
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("launch_probe: fork");
        return 1;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        std::perror("launch_probe: exec");
        _exit(127);
    }

    xcb_window_t window = XCB_NONE;
    double mapMs = 0;
    pollfd watch{xcb_get_file_descriptor(connection), POLLIN, 0};
    while (window == XCB_NONE) {
        if (MillisSince(start) > 30000 || waitpid(pid, nullptr, WNOHANG) == pid) {
            std::fprintf(stderr, "launch_probe: no window mapped\n");
            Stop(pid);
            return 1;
        }
        poll(&watch, 1, 50);
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY && window == XCB_NONE) {
                auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
                if (map->override_redirect == 0) {
                    window = map->window;
                    mapMs = MillisSince(start);
                }
            }
            std::free(event);
        }
    }
    while (!IsPainted(connection, window)) {
        if (MillisSince(start) > 30000) {
            std::fprintf(stderr, "launch_probe: the window was never painted\n");
            Stop(pid);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double paintMs = MillisSince(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    const long hwmKb = PeakMemoryKb(pid);
    Stop(pid);
    xcb_disconnect(connection);
    std::printf("map_ms %.1f\npaint_ms %.1f\nhwm_kb %ld\n", mapMs, paintMs, hwmKb);
    return 0;
}
