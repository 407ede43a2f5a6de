// A second yardstick for start-up time and memory: the empty window of minimal_window.cpp with
// one word of text in the window's Ming face. It shows what text alone costs a Qt window (the
// font configuration, a face, FreeType, HarfBuzz, Qt's text code), whatever else is shown.
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QWidget>

#include "window/window_fonts.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    LoadWindowFonts();
    QWidget window;
    window.setWindowTitle("One word");
    window.setFixedSize(649, 219);
    QLabel word(QStringLiteral("TEST~"), &window);
    QFont font;
    font.setFamilies(MingFamilies());
    font.setPixelSize(12);
    word.setFont(font);
    word.move(10, 10);
    window.show();
    return app.exec();
}
