// Whether the window program has a display to show its window on, from the environment.
#include <QTest>
#include <map>
#include <string>

#include "display_check.h"

class DisplayCheckTest : public QObject {
    Q_OBJECT
  private slots:
    void displays_data();
    void displays();
};

void DisplayCheckTest::displays_data() {
    QTest::addColumn<QString>("display");  // "-": unset
    QTest::addColumn<QString>("wayland");
    QTest::addColumn<QString>("platform");  // QT_QPA_PLATFORM; "-platform NAME" for the option
    QTest::addColumn<QString>("missing");   // a part of the message, or empty when shown
    const QString none = "neither DISPLAY (X11) nor WAYLAND_DISPLAY (Wayland) is set";
    QTest::newRow("X11") << ":0"
                         << "-"
                         << "-"
                         << "";
    QTest::newRow("Wayland") << "-"
                             << "wayland-0"
                             << "-"
                             << "";
    QTest::newRow("nothing") << "-"
                             << "-"
                             << "-" << none;
    QTest::newRow("both empty") << ""
                                << ""
                                << "-" << none;
    QTest::newRow("offscreen needs none") << "-"
                                          << "-"
                                          << "offscreen"
                                          << "";
    QTest::newRow("xcb asked for, Wayland only")
        << "-"
        << "wayland-0"
        << "xcb"
        << "QT_QPA_PLATFORM=xcb asks for one that is not set (DISPLAY for xcb";
    QTest::newRow("xcb asked for, nothing") << "-"
                                            << "-"
                                            << "xcb" << none;
    QTest::newRow("wayland, then xcb") << ":1"
                                       << "-"
                                       << "wayland;xcb"
                                       << "";
    QTest::newRow("wayland-egl") << "-"
                                 << "wayland-1"
                                 << "wayland-egl"
                                 << "";
    QTest::newRow("xcb with options") << ":0"
                                      << "-"
                                      << "xcb:nograb"
                                      << "";
    QTest::newRow("-platform offscreen") << "-"
                                         << "-"
                                         << "-platform offscreen"
                                         << "";
    QTest::newRow("-platform xcb over QT_QPA_PLATFORM")
        << "-"
        << "wayland-0"
        << "-platform xcb"
        << "-platform xcb asks for one that is not set";
}

void DisplayCheckTest::displays() {
    QFETCH(QString, display);
    QFETCH(QString, wayland);
    QFETCH(QString, platform);
    QFETCH(QString, missing);
    std::map<std::string, std::string> environment;
    if (display != "-") {
        environment["DISPLAY"] = display.toStdString();
    }
    if (wayland != "-") {
        environment["WAYLAND_DISPLAY"] = wayland.toStdString();
    }
    std::string option = platform.startsWith("-platform ") ? platform.mid(10).toStdString() : "";
    if (!option.empty()) {
        environment["QT_QPA_PLATFORM"] = "wayland";
    } else if (platform != "-") {
        environment["QT_QPA_PLATFORM"] = platform.toStdString();
    }
    const std::string said = MissingDisplay(
        [&](const char* name) -> const char* {
            auto found = environment.find(name);
            return found == environment.end() ? nullptr : found->second.c_str();
        },
        option.empty() ? nullptr : option.c_str());
    if (missing.isEmpty()) {
        QCOMPARE(said, std::string());
    } else {
        QVERIFY2(QString::fromStdString(said).contains(missing), said.c_str());
        QVERIFY(said.find('\n') == std::string::npos);
    }
}

QTEST_GUILESS_MAIN(DisplayCheckTest)
#include "tst_display_check.moc"
