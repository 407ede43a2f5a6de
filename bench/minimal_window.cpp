// The yardstick for start-up time and memory: the least a Qt Widgets program needs to show a
// window of the same size, an empty one (a bare QWidget, no text).
//
//   minimal_window                 the empty window
//   minimal_window frames [MS]     the same window repainting one lamp-sized square at every frame
//                                  of a 60 Hz screen, its colour swapped each time; with MS, also
//                                  a precise timer of MS milliseconds that does nothing
//
// The second is the yardstick for what painting costs: the least any Qt window pays, with the X
// server, to show a change at every frame (and, with 1, to wake every millisecond as well).
#include <QApplication>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <cstring>

namespace {

class Square : public QWidget {
  public:
    using QWidget::QWidget;
    void swap() {
        lit_ = !lit_;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), lit_ ? Qt::green : Qt::black);
    }

  private:
    bool lit_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    const bool frames = argc > 1 && std::strcmp(argv[1], "frames") == 0;
    if (frames) {
        // Painted as the window is: Qt's own event loop, pictures over the X connection.
        qputenv("QT_NO_GLIB", "1");
        qputenv("QT_XCB_NO_MITSHM", "1");
    }
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Minimal Qt window");
    window.setFixedSize(649, 219);
    QTimer frame;
    QTimer tick;
    if (frames) {
        // Where the window's first lamp stands; nothing else is made for the empty window.
        auto* square = new Square(&window);
        square->setAttribute(Qt::WA_OpaquePaintEvent);
        square->setGeometry(608, 48, 13, 13);
        frame.setTimerType(Qt::PreciseTimer);
        QObject::connect(&frame, &QTimer::timeout, square, &Square::swap);
        frame.start(1000 / 60);
        if (argc > 2) {
            tick.setTimerType(Qt::PreciseTimer);
            tick.start(std::atoi(argv[2]));
        }
    }
    window.show();
    return app.exec();
}
