// The yardstick for start-up time and memory: the least a Qt Widgets program needs to show a
// window of the same size with some text in it.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLabel window("Minimal Qt window");
    window.setWindowTitle("Minimal Qt window");
    window.setFixedSize(649, 219);
    window.show();
    return app.exec();
}
