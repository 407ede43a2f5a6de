#include <QApplication>

#include "card/linux/privileged_start.h"
#include "card/stderr_report.h"
#include "display_check.h"
#include "window/font_warm_up.h"
#include "window/main_window.h"

int main(int argc, char** argv) {
    // Without a display there is nothing to do; said before anything privileged is done.
    if (std::string missing = MissingDisplay(argc, argv); !missing.empty()) {
        ReportOnStderr(missing);
        return 1;
    }
    // The card is reached before anything of Qt exists: whatever privilege port access needs is
    // used here, on the main thread, before Qt starts threads or loads plugins.
    if (int refused = PrepareProcessForCard(); refused != 0) {
        return refused;
    }

    FontWarmUp fonts;
    QApplication app(argc, argv);
    fonts.wait();
    MainWindow window;
    window.show();
    return app.exec();
}
