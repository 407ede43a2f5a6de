#include <QApplication>

#include "card/privileges.h"
#include "window/font_warm_up.h"
#include "window/main_window.h"

int main(int argc, char** argv) {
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
