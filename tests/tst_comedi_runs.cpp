// The window's tests and the diagnosis run through Comedi, on a fake Comedi device made of the
// simulated chips and cable: they must leave the same trace and reach the same verdicts as on
// the simulated card with the same cable.
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include "card/linux/start/real_card.h"
#include "card/port_library.h"
#include "card/sim/cable_faults.h"
#include "diagnose/diagnose_command.h"
#include "tests/fake_comedi.h"
#include "tests/fake_machine.h"
#include "window/main_window.h"
#include "window/readout.h"

namespace {

// The trace without its timestamps.
QStringList TraceAccesses(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {"(no trace)"};
    }
    QStringList accesses;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.isEmpty()) {
            accesses << QString::fromLatin1(line.mid(line.indexOf(' ') + 1));
        }
    }
    return accesses;
}

// One card to run on: the simulated card, or the fake Comedi device with the same cable.
// The trace goes to a file of the fake machine, which is where it lets files be opened.
struct Bench {
    std::unique_ptr<FakeComedi> fake;
    FakeMachine machine;
    QString trace = QString::fromStdString(machine.Path("trace"));

    Bench(bool comedi, const QString& faults) {
        if (!comedi) {
            std::string setting = faults.isEmpty() ? "sim" : "sim:" + faults.toStdString();
            OpenPortLibraryFromSettings({setting, std::nullopt, trace.toStdString()},
                                        RealCardHost());
            return;
        }
        std::vector<CableFault> cable;
        if (!faults.isEmpty()) {
            cable = *ParseCableFaults(faults.toStdString()).value;
        }
        fake = std::make_unique<FakeComedi>(std::move(cable));
        CardHost host = machine.Host();
        const ComediCalls calls = fake->Calls();
        host.comedi = &calls;
        OpenPortLibraryFromSettings({"comedi:/dev/comedi0", std::nullopt, trace.toStdString()},
                                    host);
    }
    ~Bench() { ResetPortLibrary(); }
};

struct WindowRun {
    QStringList trace;
    QStringList shown;  // the readouts and the lit lamps after every event
    QString title;
    QString status;  // the status line, and its tool tip
    QString reason;
};

WindowRun RunWindow(bool comedi, const QString& faults) {
    Bench bench(comedi, faults);
    WindowRun run;
    {
        MainWindow window;
        run.title = window.windowTitle();
        auto* outP = window.findChild<Readout*>("OutP");
        auto* inP = window.findChild<Readout*>("InP");
        auto* status = window.findChild<QLabel*>("Label3");
        if (!outP || !inP || !status) {
            qFatal("the window has no OutP, InP or Label3");
        }
        run.status = status->text();
        run.reason = status->toolTip();
        auto note = [&] { run.shown << outP->text() + " " + inP->text(); };
        window.startStopClicked();
        for (int step = 0; step < 50; ++step) {  // both directions, and the swap between
            window.timerTicked();
            note();
        }
        window.manualClicked();
        for (int bit : {0, 7, 8, 16, 23, 8}) {
            window.bitLabelClicked(Channel::One, bit);
            note();
        }
        window.ch2Clicked();
        for (int bit : {5, 15, 20}) {
            window.bitLabelClicked(Channel::Two, bit);
            note();
        }
    }
    run.trace = TraceAccesses(bench.trace);
    return run;
}

struct DiagnosisRun {
    int exitStatus = 0;
    QStringList report;  // without the line that names the card
    QStringList trace;
};

DiagnosisRun RunDiagnosisOn(bool comedi, const QString& faults) {
    Bench bench(comedi, faults);
    DiagnoseOptions options;
    options.repeat = 2;
    CommandOutcome outcome = RunDiagnosis(options);
    DiagnosisRun run;
    run.exitStatus = outcome.exitStatus;
    for (const QString& line : QString::fromStdString(outcome.out).split('\n')) {
        if (!line.startsWith("Card: ")) {
            run.report << line;
        }
    }
    run.trace = TraceAccesses(bench.trace);
    return run;
}

}  // namespace

class ComediRunsTest : public QObject {
    Q_OBJECT
  private slots:
    void windowRunsAsOnTheSimulatedCard_data();
    void windowRunsAsOnTheSimulatedCard();
    void diagnosisAsOnTheSimulatedCard_data();
    void diagnosisAsOnTheSimulatedCard();
    void diagnosisNamesTheComediCard();
};

void ComediRunsTest::windowRunsAsOnTheSimulatedCard_data() {
    QTest::addColumn<QString>("faults");
    QTest::newRow("good cable") << "";
    QTest::newRow("faulty cable") << "open=5,stuck1=16,short=8+9,swap=0+23";
}

void ComediRunsTest::windowRunsAsOnTheSimulatedCard() {
    QFETCH(QString, faults);
    WindowRun simulated = RunWindow(false, faults);
    WindowRun comedi = RunWindow(true, faults);
    QVERIFY(simulated.trace.size() > 50 * 8);
    QCOMPARE(comedi.trace, simulated.trace);
    QCOMPARE(comedi.shown, simulated.shown);
    QCOMPARE(comedi.title, QStringLiteral("Vornel(loopback)"));
    QCOMPARE(comedi.status, QStringLiteral("Get card address OK !!"));
    QCOMPARE(comedi.status, simulated.status);
    QVERIFY2(comedi.reason.startsWith("Comedi device /dev/comedi0 (driver 8255, board 8255), "
                                      "subdevices 0 and 1"),
             qPrintable(comedi.reason));
}

void ComediRunsTest::diagnosisAsOnTheSimulatedCard_data() {
    QTest::addColumn<QString>("faults");
    QTest::addColumn<int>("exitStatus");
    QTest::newRow("good cable") << "" << 0;
    QTest::newRow("open, short, crossed") << "open=5,short=8+9,swap=15+16" << 1;
    QTest::newRow("stuck at both ends") << "stuck1=0,stuck0=23" << 1;
    QTest::newRow("three lines shorted in port C") << "short=17+18,short=18+21" << 1;
}

void ComediRunsTest::diagnosisAsOnTheSimulatedCard() {
    QFETCH(QString, faults);
    QFETCH(int, exitStatus);
    DiagnosisRun simulated = RunDiagnosisOn(false, faults);
    DiagnosisRun comedi = RunDiagnosisOn(true, faults);
    QCOMPARE(simulated.exitStatus, exitStatus);
    QCOMPARE(comedi.exitStatus, exitStatus);
    QCOMPARE(comedi.report, simulated.report);
    QVERIFY(simulated.trace.size() > 2 * 6 * 2 * 50);
    QCOMPARE(comedi.trace, simulated.trace);
}

void ComediRunsTest::diagnosisNamesTheComediCard() {
    Bench bench(true, "open=3");
    CommandOutcome outcome = RunDiagnosis(DiagnoseOptions{});
    QVERIFY2(outcome.out.find("\nCard: Comedi device /dev/comedi0 (driver 8255, board 8255), "
                              "subdevices 0 and 1, reached through comedilib") != std::string::npos,
             outcome.out.c_str());
    // One Comedi call for each port access: the trace and the device agree.
    QCOMPARE(bench.fake->AccessCalls(), long(TraceAccesses(bench.trace).size()));
}

QTEST_MAIN(ComediRunsTest)
#include "tst_comedi_runs.moc"
