// Whether the window program has a display to show its window on, from the environment.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <map>
#include <string>

#include "display_check.h"

// Three levels are covered. displays checks the decision with a made-up environment and made-up
// probes, realProbes checks the probes against real sockets, and theProgram starts the window
// program and looks at its exit status and output.
class DisplayCheckTest : public QObject {
    Q_OBJECT
  private slots:
    void displays_data();
    void displays();
    void realProbes();
    void theProgram_data();
    void theProgram();
};

void DisplayCheckTest::displays_data() {
    QTest::addColumn<QString>("display");  // "-": unset
    QTest::addColumn<QString>("wayland");
    QTest::addColumn<QString>("platform");  // QT_QPA_PLATFORM; "-platform NAME" for the option
    QTest::addColumn<QString>("missing");   // a part of the message, or empty when shown
    // Expected whenever neither variable names a display, even if a platform was asked for, as in
    // the row "xcb asked for, nothing".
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
    // A variable that is set but empty counts as unset, so the message is the same as in the row
    // before.
    QTest::newRow("both empty") << ""
                                << ""
                                << "-" << none;
    QTest::newRow("offscreen needs none") << "-"
                                          << "-"
                                          << "offscreen"
                                          << "";
    // A Wayland display is named and answers, but xcb can use only DISPLAY, so something is still
    // missing.
    QTest::newRow("xcb asked for, Wayland only")
        << "-"
        << "wayland-0"
        << "xcb"
        << "QT_QPA_PLATFORM=xcb asks for one that is not set (DISPLAY for xcb";
    QTest::newRow("xcb asked for, nothing") << "-"
                                            << "-"
                                            << "xcb" << none;
    // The platform setting is a list of alternatives. Wayland has no display here, yet xcb after
    // the semicolon has one, and that is enough.
    QTest::newRow("wayland, then xcb") << ":1"
                                       << "-"
                                       << "wayland;xcb"
                                       << "";
    // The -egl variant needs the same variable as plain wayland.
    QTest::newRow("wayland-egl") << "-"
                                 << "wayland-1"
                                 << "wayland-egl"
                                 << "";
    // What follows the colon is options for the platform and must not hide the name xcb.
    QTest::newRow("xcb with options") << ":0"
                                      << "-"
                                      << "xcb:nograb"
                                      << "";
    QTest::newRow("-platform offscreen") << "-"
                                         << "-"
                                         << "-platform offscreen"
                                         << "";
    // The test also sets QT_QPA_PLATFORM to wayland for such rows. wayland-0 answers, so if the
    // variable won over the option nothing would be missing and the row would fail.
    QTest::newRow("-platform xcb over QT_QPA_PLATFORM")
        << "-"
        << "wayland-0"
        << "-platform xcb"
        << "-platform xcb asks for one that is not set";
    // Named, but nothing answers there (":99" and "wayland-9" do not, below).
    QTest::newRow("X11 that does not answer")
        << ":99"
        << "-"
        << "-"
        << "no display to show the window on: DISPLAY=:99 (X11) does not answer: no X server "
           "accepts a connection there; start the program from the desktop session whose display "
           "it names";
    // A bare Wayland name is looked up below XDG_RUNTIME_DIR, which displays sets to
    // /run/user/1000.
    QTest::newRow("a stale Wayland display")
        << "-"
        << "wayland-9"
        << "-"
        << "no display to show the window on: WAYLAND_DISPLAY=wayland-9 (Wayland) does not "
           "answer: no compositor answers at /run/user/1000/wayland-9 (Connection refused)";
    QTest::newRow("neither answers")
        << ":99"
        << "wayland-9"
        << "-"
        << "DISPLAY=:99 (X11) does not answer: no X server accepts a connection there; "
           "WAYLAND_DISPLAY=wayland-9 (Wayland) does not answer";
    // With no platform asked for, one display that answers is enough, whichever of the two it is.
    QTest::newRow("X11 does not answer, Wayland does") << ":99"
                                                       << "wayland-0"
                                                       << "-"
                                                       << "";
    QTest::newRow("Wayland stale, X11 answers") << ":0"
                                                << "wayland-9"
                                                << "-"
                                                << "";
    // Once xcb is asked for, the Wayland display that answers no longer helps.
    QTest::newRow("xcb asked for, and it does not answer") << ":99"
                                                           << "wayland-0"
                                                           << "xcb"
                                                           << "DISPLAY=:99 (X11) does not answer";
    // A Wayland display given as an absolute path is used as it stands, without the runtime
    // directory in front.
    QTest::newRow("wayland asked for, a socket path that does not answer")
        << "-"
        << "/tmp/wayland-9"
        << "wayland"
        << "no compositor answers at /tmp/wayland-9";
}

void DisplayCheckTest::displays() {
    QFETCH(QString, display);
    QFETCH(QString, wayland);
    QFETCH(QString, platform);
    QFETCH(QString, missing);
    std::map<std::string, std::string> environment;
    // "-" leaves the variable out altogether, while an empty string sets it to nothing; the two
    // are separate cases.
    if (display != "-") {
        environment["DISPLAY"] = display.toStdString();
    }
    if (wayland != "-") {
        environment["WAYLAND_DISPLAY"] = wayland.toStdString();
    }
    // "-platform " is 10 characters long, so mid(10) leaves the platform's name: "-platform xcb"
    // gives "xcb".
    std::string option = platform.startsWith("-platform ") ? platform.mid(10).toStdString() : "";
    if (!option.empty()) {
        // A competing value, so that a row with the option shows which of the two settings wins.
        environment["QT_QPA_PLATFORM"] = "wayland";
    } else if (platform != "-") {
        environment["QT_QPA_PLATFORM"] = platform.toStdString();
    }
    environment["XDG_RUNTIME_DIR"] = "/run/user/1000";
    // Displays ending in 9 do not answer.
    const DisplayProbes probes{
        [](const std::string& x11) -> std::optional<Failure> {
            // The replies depend on the name alone, so the rows give the same result whatever
            // displays the machine has.
            if (x11.ends_with('9')) {
                return Failure{"no X server accepts a connection there"};
            }
            return std::nullopt;
        },
        [](const std::string& socket) -> std::optional<Failure> {
            if (socket.ends_with('9')) {
                return Failure{"no compositor answers at " + socket + " (Connection refused)"};
            }
            return std::nullopt;
        }};
    // The lookup behaves like getenv and returns null for an unset name. The pointers lead into
    // the map's strings, so environment must not change during the call.
    const std::optional<Failure> missingNow = MissingDisplay(
        [&](const char* name) -> const char* {
            auto found = environment.find(name);
            return found == environment.end() ? nullptr : found->second.c_str();
        },
        option.empty() ? nullptr : option.c_str(), probes);
    if (missing.isEmpty()) {
        QVERIFY2(!missingNow, missingNow->error.c_str());
    } else {
        // This check has to come before missingNow is dereferenced on the next line.
        QVERIFY(missingNow);
        const std::string& said = missingNow->error;
        QVERIFY2(QString::fromStdString(said).contains(missing), said.c_str());
        // The message must stay on one line, even when it reports on both displays.
        QVERIFY(said.find('\n') == std::string::npos);
    }
}

// The probes themselves: a Unix socket that listens answers, one that is gone does not; a
// display name that cannot be parsed, or where no X server listens, does not answer.
void DisplayCheckTest::realProbes() {
    QTemporaryDir dir;
    const std::string path = dir.filePath("wayland-0").toStdString();
    const DisplayProbes probes = RealDisplayProbes();
    // Probed before the socket is made, so the path does not exist yet and ENOENT is the error to
    // expect.
    std::optional<Failure> gone = probes.wayland(path);
    QVERIFY(gone && QString::fromStdString(gone->error).contains("No such file or directory"));
    QCOMPARE(gone->errnum, ENOENT);
    // The socket listens but never accepts. That is enough for the probe, because the kernel
    // completes a connection as soon as it is queued on a listening Unix socket.
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The address is zeroed and at most one byte less than its size is copied, so the path always
    // ends in a null byte.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind creates the socket file at path, but connections are refused until listen has been
    // called, so both must succeed before the probe is tried again.
    QCOMPARE(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    QCOMPARE(::listen(listening, 1), 0);
    QVERIFY(!probes.wayland(path));
    ::close(listening);
    // If the probe wrongly reports an answer, value_or supplies a Failure with another text, and
    // the comparison fails without an empty optional being read.
    QCOMPARE(probes.x11("not a display").value_or(Failure{}).error,
             std::string("it is not a display's name"));
    QCOMPARE(probes.x11(":4711").value_or(Failure{}).error,
             std::string("no X server accepts a connection there"));
}

void DisplayCheckTest::theProgram_data() {
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");  // the start of standard output
    QTest::addColumn<QString>("err");  // the start of standard error, one line
    QTest::newRow("DISPLAY set, nothing there")
        << QStringList{"DISPLAY=:4711"} << QStringList{} << 1 << ""
        << "dio-loopback: no display to show the window on: DISPLAY=:4711 (X11) does not answer";
    // {dir} stands for the temporary runtime directory, whose path is known only when the row
    // runs; theProgram fills it in.
    QTest::newRow("a stale WAYLAND_DISPLAY")
        << QStringList{"WAYLAND_DISPLAY=wayland-77"} << QStringList{} << 1 << ""
        << "dio-loopback: no display to show the window on: WAYLAND_DISPLAY=wayland-77 (Wayland) "
           "does not answer: no compositor answers at {dir}/wayland-77";
    QTest::newRow("--help without a display")
        << QStringList{} << QStringList{"--help"} << 0 << "Usage: dio-loopback [--help] [--version]"
        << "";
    // PROJECT_VERSION is a string literal from the build, joined here with the texts on either
    // side of it.
    QTest::newRow("--version without a display")
        << QStringList{} << QStringList{"--version"} << 0 << "dio-loopback " PROJECT_VERSION "\n"
        << "";
}

// The program itself: a display that does not answer is one line and exit status 1, not the
// toolkit's abort; --help and --version answer without any display.
void DisplayCheckTest::theProgram() {
    QFETCH(QStringList, environment);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QTemporaryDir dir;
    // The child inherits the tester's environment, minus the variables that would give it a
    // display, a platform or a card. Each row then adds back only what it names.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KIVLIB_CARD"}) {
        env.remove(name);
    }
    // A fresh, empty runtime directory makes sure that no socket called wayland-77 exists there.
    env.insert("XDG_RUNTIME_DIR", dir.path());
    for (const QString& setting : environment) {
        // The name is what precedes the first equals sign, and the value is all that follows it,
        // further equals signs included.
        env.insert(setting.section('=', 0, 0), setting.section('=', 1));
    }
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(WINDOW_PROGRAM, args);
    QVERIFY(process.waitForFinished(30000));
    // An abort would count as a crash exit here, so this is checked before the exit code is given
    // a meaning.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), status);
    const QString said = QString::fromUtf8(process.readAllStandardError());
    const QString printed = QString::fromUtf8(process.readAllStandardOutput());
    // An empty expectation means that nothing at all may be printed; any other is compared as a
    // prefix.
    QVERIFY2(out.isEmpty() ? printed.isEmpty() : printed.startsWith(out), qPrintable(printed));
    if (err.isEmpty()) {
        QCOMPARE(said, QString());
    } else {
        // replace changes the string in place, so it works on a copy of err.
        QVERIFY2(said.startsWith(QString(err).replace("{dir}", dir.path())), qPrintable(said));
        QCOMPARE(said.count('\n'), 1);
    }
}

QTEST_GUILESS_MAIN(DisplayCheckTest)
#include "tst_display_check.moc"
