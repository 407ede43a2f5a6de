#include "window/main_window.h"

#include <QLabel>
#include <QVBoxLayout>

#include "card/card_io.h"
#include "card/port_library.h"

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
    setObjectName("Form1");
    setWindowTitle(PortLibraryIsSimulated() ? "Vornel(loopback) - simulated card"
                                            : "Vornel(loopback)");
    setFixedSize(649, 219);
    auto* status = new QLabel(this);
    status->setObjectName("Label3");
    int32_t base = 0;
    if (OpenKivPort() == 0) {
        status->setText("Can't find the port~");
    } else if (GetDevicePortAddress(kCardDeviceSelector, base) != 0) {
        status->setText("Get card address OK !!");
    } else {
        status->setText("Get card address Error");
    }
    status->setToolTip(QString::fromStdString(PortLibraryMessage()));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(status);
}
