// The yardstick for start-up time and memory: the least a Qt Widgets program needs to show a
// window of the same size, an empty one (a bare QWidget, no text).
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Minimal Qt window");
    window.setFixedSize(649, 219);
    window.show();
    return app.exec();
}
