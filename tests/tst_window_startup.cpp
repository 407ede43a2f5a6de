// Start-up as the window runs it: the status line, its tool tip and the state, for a port library
// that succeeds and for one that fails at either call. Start-up writes no port.
#include <csignal>

#include <QTest>
#include <QTextDocument>

#include "card/linux/rights/card_lock.h"
#include "card/linux/start/real_card.h"
#include "tests/fake_machine.h"
#include "tests/stderr_capture.h"
#include "tests/window_fixture.h"
#include "window/end_signals.h"

namespace {

// The tool tip as the user reads it: Qt shows text that looks like markup as rich text.
QString ShownToolTip(const QWidget& widget) {
    QString tip = widget.toolTip();
    if (!Qt::mightBeRichText(tip)) {
        return tip;
    }
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

}  // namespace

class WindowStartUpTest : public QObject {
    Q_OBJECT
  private slots:
    void outcomes_data();
    void outcomes();
    void statusLineStyle();
    void toolTipIsPlainText_data();
    void toolTipIsPlainText();
    void cardInUseElsewhere();
    void endedBySignal_data();
    void endedBySignal();
};

void WindowStartUpTest::outcomes_data() {
    QTest::addColumn<bool>("portsOpen");
    QTest::addColumn<bool>("cardFound");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("cardBase");
    QTest::addColumn<int>("reports");  // one line on standard error per failed library call
    QTest::newRow("card found") << true << true << "Get card address OK !!" << 0x2A0 << 0;
    QTest::newRow("OpenKivPort fails: the address is never asked")
        << false << false << "Can't find the port~" << 0 << 1;
    QTest::newRow("GetDevicePortAddress fails")
        << true << false << "Get card address Error" << 0 << 1;
}

void WindowStartUpTest::outcomes() {
    QFETCH(bool, portsOpen);
    QFETCH(bool, cardFound);
    QFETCH(QString, status);
    QFETCH(int, cardBase);
    QFETCH(int, reports);
    auto log = std::make_shared<AccessLog>();
    CardAccess access = LoggingCard(log, 0x2A0);
    access.state = !portsOpen  ? CardState::PortsClosed
                   : cardFound ? CardState::Found
                               : CardState::NotFound;
    access.message = "the library's word on card 0x2a0";
    InstallPortLibrary(std::move(access));

    StderrCapture err;
    MainWindow window;
    const QString said = QString::fromStdString(err.Text());
    QCOMPARE(said.count(QStringLiteral("the library's word")), reports);

    auto* label3 = Control<QLabel>(window, QStringLiteral("Label3"));
    QCOMPARE(label3->text(), status);
    QCOMPARE(label3->toolTip(), QStringLiteral("the library's word on card 0x2a0"));
    TestState expected;
    expected.CardBase = cardBase;
    QCOMPARE(window.state(), expected);
    QVERIFY(window.state().Ch1Output && window.state().StartArmed);
    QCOMPARE(window.state().WalkPos, int16_t{0});
    QCOMPARE(*log, AccessLog{});
    QVERIFY(!Control<QTimer>(window, QStringLiteral("Timer1"))->isActive());
}

void WindowStartUpTest::statusLineStyle() {
    InstallPortLibrary(CardNotFound("nothing there"));
    StderrCapture err;
    MainWindow window;
    auto* label3 = Control<QLabel>(window, QStringLiteral("Label3"));
    QCOMPARE(label3->text(), QStringLiteral("Get card address Error"));
    QCOMPARE(label3->toolTip(), QStringLiteral("nothing there"));
    QCOMPARE(label3->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    QVERIFY(label3->font().bold());
    // The window stays usable after a failure.
    window.manualClicked();
    QVERIFY(Control<QWidget>(window, QStringLiteral("Output"))->isVisibleTo(&window));
}

void WindowStartUpTest::toolTipIsPlainText_data() {
    QTest::addColumn<QString>("reason");
    QTest::newRow("bold") << "KIVLIB_CARD=sim:<b>open</b>=5: cable fault \"<b>open</b>=5\"";
    QTest::newRow("image") << "cable fault \"<img src=/tmp/x.png>=1\": unknown fault kind";
    QTest::newRow("entity and a link") << "cable fault \"&lt;<a href=x>y</a>\"";
}

// A setting is quoted in the reason as it was given: it must read as text, never as markup.
void WindowStartUpTest::toolTipIsPlainText() {
    QFETCH(QString, reason);
    InstallPortLibrary(CardNotFound(reason.toStdString()));
    StderrCapture err;
    MainWindow window;
    auto* label3 = Control<QLabel>(window, QStringLiteral("Label3"));
    QCOMPARE(ShownToolTip(*label3), reason);
}

// Another program drives the card: the status line keeps its text for a port that cannot be
// had, and the tool tip says who has it.
void WindowStartUpTest::cardInUseElsewhere() {
    FakeMachine fake;
    fake.uid = fake.euid = 0;
    CardHost host = fake.Host();
    fake.pid = 3141;
    Result<std::unique_ptr<CardLock>> other = LockCard(host, 0x300);
    QVERIFY(other.ok() && *other.value);
    fake.pid = 4242;
    StderrCapture err;
    OpenPortLibraryFromSettings({"0x300", "ioperm", std::nullopt}, host);
    MainWindow window;
    auto* label3 = Control<QLabel>(window, QStringLiteral("Label3"));
    QCOMPARE(label3->text(), QStringLiteral("Can't find the port~"));
    QVERIFY2(ShownToolTip(*label3).contains("in use by PID 3141 (dio-loopback)"),
             qPrintable(label3->toolTip()));
    QCOMPARE(window.state().CardBase, 0);
}

void WindowStartUpTest::endedBySignal_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGTERM") << SIGTERM << "SIGTERM";
    QTest::newRow("SIGINT") << SIGINT << "SIGINT";
    QTest::newRow("SIGHUP") << SIGHUP << "SIGHUP";
}

// A signal to end, while the automatic test runs at full speed: the window ends as END!!! does
// (the event loop returns 0), and nothing more is written to the card.
void WindowStartUpTest::endedBySignal() {
    QFETCH(int, signal);
    QFETCH(QString, name);
    QVERIFY(EndSignals::Catch());
    WindowOnLoggingCard f;
    QString endedBy;
    size_t accessesAtEnd = 0;
    EndSignals ends([&](const char* caught) {
        endedBy = QString::fromLatin1(caught);
        f.window->endClicked();
        accessesAtEnd = f.log->size();
    });
    f.speed()->setValue(1);  // a step each millisecond
    WindowOnLoggingCard::click(f.button("Strat_BT"));
    QTRY_VERIFY_WITH_TIMEOUT(f.window->state().WalkPos >= 3, 5000);
    QTimer::singleShot(20, [signal] { ::raise(signal); });
    QCOMPARE(QCoreApplication::exec(), 0);
    QCOMPARE(endedBy, name);
    QVERIFY(accessesAtEnd > 0);
    QTest::qWait(50);
    QCOMPARE(f.log->size(), accessesAtEnd);
}

QTEST_MAIN(WindowStartUpTest)
#include "tst_window_startup.moc"
