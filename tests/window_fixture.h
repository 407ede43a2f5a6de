// A window on a logging card, and lookups of its controls by their object names.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <map>
#include <memory>

#include "card/port_library.h"
#include "tests/access_log_printing.h"
#include "tests/logging_backend.h"
#include "window/caption_frame.h"
#include "window/main_window.h"
#include "window/readout.h"

inline constexpr int32_t kLoggingCardBase = 0x300;

template <typename T>
T* Control(const QWidget& window, const QString& name) {
    T* found = window.findChild<T*>(name);
    if (!found) {
        qFatal("no control %s", qPrintable(name));
    }
    return found;
}

inline QString ArrayControl(const char* array, int index) {
    return QStringLiteral("%1(%2)").arg(QLatin1String(array)).arg(index);
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
  public:
    explicit PaintCounter(QWidget* watched) { watched->installEventFilter(this); }
    int count = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        count += event->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
};

struct WindowOnLoggingCard {
    std::shared_ptr<AccessLog> log = std::make_shared<AccessLog>();
    std::unique_ptr<MainWindow> window;

    explicit WindowOnLoggingCard(PortValues reads = {}) {
        InstallPortLibrary(LoggingCard(log, kLoggingCardBase, std::move(reads)));
        window = std::make_unique<MainWindow>();
        window->show();
    }

    template <typename T>
    T* control(const QString& name) const {
        return Control<T>(*window, name);
    }
    QLabel* label(const char* name) const { return control<QLabel>(QLatin1String(name)); }
    Readout* readout(const char* name) const { return control<Readout>(QLatin1String(name)); }
    QPushButton* button(const char* name) const {
        return control<QPushButton>(QLatin1String(name));
    }
    QRadioButton* option(const char* name) const {
        return control<QRadioButton>(QLatin1String(name));
    }
    QWidget* widget(const char* name) const { return control<QWidget>(QLatin1String(name)); }
    QSlider* speed() const { return control<QSlider>(QStringLiteral("Speed")); }
    QTimer* timer() const { return control<QTimer>(QStringLiteral("Timer1")); }
    Lamp* lamp(Channel channel, int index) const {
        return control<Lamp>(ArrayControl(channel == Channel::One ? "Shape1" : "Shape2", index));
    }
    BitLabel* bitLabel(Channel channel, int index) const {
        return control<BitLabel>(
            ArrayControl(channel == Channel::One ? "Label1" : "Label2", index));
    }
    QColor buttonFace() const { return window->palette().color(QPalette::Button); }

    // The lit lamps of a row as a channel word.
    uint32_t litLamps(Channel channel) const {
        uint32_t word = 0;
        for (int i = 0; i < kChannelLines; ++i) {
            if (lamp(channel, i)->fill() == kLampOn) {
                word |= uint32_t{1} << i;
            } else if (lamp(channel, i)->fill() != kLampOff) {
                qFatal("lamp %d has neither lamp colour", i);
            }
        }
        return word;
    }
    // A row's bit labels of one colour, as a channel word.
    uint32_t labelsOf(Channel channel, QColor colour) const {
        uint32_t word = 0;
        for (int i = 0; i < kChannelLines; ++i) {
            if (bitLabel(channel, i)->background() == colour) {
                word |= uint32_t{1} << i;
            }
        }
        return word;
    }
    // A row's bit labels with this accessible description, as a channel word.
    uint32_t labelsDescribed(Channel channel, const QString& description) const {
        uint32_t word = 0;
        for (int i = 0; i < kChannelLines; ++i) {
            if (bitLabel(channel, i)->accessibleDescription() == description) {
                word |= uint32_t{1} << i;
            }
        }
        return word;
    }
    // A user's click at the middle of a control (radio buttons on their indicator).
    static void click(QWidget* widget) {
        QPoint at = widget->rect().center();
        if (qobject_cast<QRadioButton*>(widget)) {
            at = QPoint(6, widget->height() / 2);
        }
        QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, at);
    }
    // Lets the window paint what has changed: repaints wait for the display's next frame.
    static void waitForFrame() { QTest::qWait(40); }
    AccessLog takeLog() {
        AccessLog taken = *log;
        log->clear();
        return taken;
    }
};
