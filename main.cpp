#include <malloc.h>

#include <cstdio>

#include <QApplication>

#include "card/linux/start/privileged_start.h"
#include "card/linux/start/standard_descriptors.h"
#include "card/stderr_report.h"
#include "display_check.h"
#include "window/end_signals.h"
#include "window/font_warm_up.h"
#include "window/main_window.h"
#include "window_usage.h"

namespace {

// The window is plain widgets that repaint a few small rectangles at the display's frames while
// a test runs a thousand steps a second. Two of Qt's defaults cost more here than they give:
// - the glib event loop, there for glib-based code this program has none of; Qt's own loop
//   costs less at each of those thousand wakeups a second;
// - shared-memory images: Qt waits for the X server to have read a rectangle before it paints
//   there again (a round trip in most frames), where a few lamps sent over the connection cost
//   less, to the X server too.
// A user's own setting of either is kept.
void PreferLightDisplayPaths() {
    for (const char* name : {"QT_NO_GLIB", "QT_XCB_NO_MITSHM"}) {
        if (!qEnvironmentVariableIsSet(name)) {
            qputenv(name, "1");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard stream would take the number of the next
    // file, and a message meant for standard error would go to the card's ports.
    if (!OpenMissingStandardDescriptors()) {
        return 1;
    }
    // SIGTERM, SIGINT and SIGHUP end the window as END!!! does, never in the middle of a step.
    EndSignals::Catch();
    // --help and --version need no display, and touch nothing.
    if (std::string answer = WindowUsageAnswer(argc, argv); !answer.empty()) {
        std::fputs(answer.c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // Without a display there is nothing to do; said before anything privileged is done.
    if (std::optional<Failure> missing = MissingDisplay(argc, argv)) {
        ReportOnStderr(missing->error);
        return 1;
    }
    // The card is reached before anything of Qt exists: whatever privilege port access needs is
    // used here, on the main thread, before Qt starts threads or loads plugins.
    if (int refused = PrepareProcessForCard(); refused != 0) {
        return refused;
    }

    PreferLightDisplayPaths();
    // One malloc arena for the whole program: its threads besides the window's (the font warm-up,
    // Qt's X event reader and D-Bus threads) allocate little, and an arena each would hold and
    // touch memory of its own for that little.
    mallopt(M_ARENA_MAX, 1);
    FontWarmUp fonts;
    QApplication app(argc, argv);
    // Qt has its own connection now: the display check's may go.
    ReleaseDisplayProbe();
    fonts.wait();
    MainWindow window;
    EndSignals ends([&window](const char* name) {
        ReportOnStderr(std::string("ended by ") + name);
        window.endClicked();
    });
    window.show();
    return app.exec();
}
