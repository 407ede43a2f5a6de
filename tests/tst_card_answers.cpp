// Before any line is judged the diagnosis checks that a card answers: an 8255's output port reads
// back its latch, an empty address floats high. No card must not come out as 24 faulty lines.
#include <QTest>
#include <memory>
#include <set>

#include "card/card_io.h"
#include "card/port_library.h"
#include "diagnose/diagnose_command.h"
#include "diagnose/loopback_run.h"
#include "tests/logging_backend.h"

namespace {

constexpr int32_t kBase = 0x300;

// Every access is logged; the `floating` ports read 0xff, the others back what was written.
void InstallLatchingCard(std::shared_ptr<AccessLog> log, std::set<uint16_t> floating) {
    InstallPortLibrary(LoggingCard(std::make_unique<LatchingStub>(kBase, std::move(floating)),
                                   std::move(log), kBase,
                                   "card at 0x300, ports reached through ioperm"));
}

std::set<uint16_t> Ports(uint16_t first, uint16_t last) {
    std::set<uint16_t> ports;
    for (uint16_t port = first; port <= last; ++port) {
        ports.insert(port);
    }
    return ports;
}

}  // namespace

class CardAnswersTest : public QObject {
    Q_OBJECT
  private slots:
    void cleanup() { ResetPortLibrary(); }
    void checkAccesses_data();
    void checkAccesses();
    void refusedBeforeAnyLineIsJudged_data();
    void refusedBeforeAnyLineIsJudged();
    void throughComediTheAttachedBaseIsChecked();
};

// The check programs the driving chip, gives its three ports each pattern and reads them back
// from the same ports, ending with zeros on them.
void CardAnswersTest::checkAccesses_data() {
    QTest::addColumn<bool>("channelOne");
    QTest::newRow("channel 1") << true;
    QTest::newRow("channel 2") << false;
}

void CardAnswersTest::checkAccesses() {
    QFETCH(bool, channelOne);
    auto log = std::make_shared<AccessLog>();
    InstallLatchingCard(log, {});
    int32_t base = 0;
    QVERIFY(OpenKivPort() != 0 && GetDevicePortAddress(kCardDeviceSelector, base) != 0);
    QCOMPARE(base, kBase);
    const Channel driving = channelOne ? Channel::One : Channel::Two;
    CardAnswer answer = CheckCardAnswers(kBase, driving);
    QVERIFY(answer.answers());
    const int32_t chip = kBase + ChannelOffset(driving);
    const int32_t other = kBase + ChannelOffset(OtherChannel(driving));
    AccessLog expected{Out(chip + 3, CW_ALL_OUTPUT), Out(other + 3, CW_ALL_INPUT)};
    for (uint8_t byte : {uint8_t{0x55}, uint8_t{0xAA}, uint8_t{0x00}}) {
        for (int port = 0; port < 3; ++port) {
            expected.push_back(Out(chip + port, byte));
        }
        for (int port = 0; port < 3; ++port) {
            expected.push_back(In(chip + port, byte));
        }
    }
    QCOMPARE(*log, expected);
}

void CardAnswersTest::refusedBeforeAnyLineIsJudged_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QList<int>>("floating");  // first and last port
    QTest::addColumn<QStringList>("told");
    QTest::addColumn<int>("accesses");
    const QStringList advice{"No line is judged", "KIVLIB_CARD", "jumpers", "seated"};
    QTest::newRow("no card at the address")
        << QStringList{} << QList<int>{0x300, 0x307}
        << QStringList{"dio-loopback-diagnose: no card answers at 0x300 (card at 0x300, ports "
                       "reached through ioperm): set as outputs, channel 1's ports do not read "
                       "back what was written (port A (0x300) read 0xff after 0x55 was written, "
                       "port B (0x301) read 0xff after 0x55 was written, port C (0x302) read "
                       "0xff after 0x55 was written), as an empty address does"} +
               advice
        << 20;
    QTest::newRow("no card, channel 2 drives")
        << QStringList{"--direction", "2"} << QList<int>{0x300, 0x307}
        << QStringList{"no card answers at 0x300", "channel 2's ports",
                       "port A (0x304) read 0xff after 0x55 was written"} +
               advice
        << 20;
    QTest::newRow("one port does not answer")
        << QStringList{} << QList<int>{0x302, 0x302}
        << QStringList{"the card at 0x300 (card at 0x300, ports reached through ioperm) answers "
                       "only in part: set as outputs, channel 1's port C (0x302) read 0xff after "
                       "0x55 was written, where an 8255 reads back what was written"} +
               advice
        << 20;
    // Chip 1 answers; chip 2, checked next, does not: still nothing is judged.
    QTest::newRow("second chip missing")
        << QStringList{} << QList<int>{0x304, 0x307}
        << QStringList{"no card answers at 0x300", "channel 2's ports"} + advice << 40;
}

void CardAnswersTest::refusedBeforeAnyLineIsJudged() {
    QFETCH(QStringList, args);
    QFETCH(QList<int>, floating);
    QFETCH(QStringList, told);
    QFETCH(int, accesses);
    std::vector<std::string> arguments;
    for (const QString& arg : args) {
        arguments.push_back(arg.toStdString());
    }
    auto log = std::make_shared<AccessLog>();
    CommandOutcome outcome = RunDiagnoseCommand(arguments, [&] {
        InstallLatchingCard(
            log, Ports(static_cast<uint16_t>(floating[0]), static_cast<uint16_t>(floating[1])));
        return true;
    });
    QCOMPARE(outcome.exitStatus, 2);
    QVERIFY2(outcome.out.empty(), outcome.out.c_str());
    const QString err = QString::fromStdString(outcome.err);
    for (const QString& part : told) {
        QVERIFY2(err.contains(part), qPrintable(part + "\n" + err));
    }
    QVERIFY(err.endsWith("\n") && err.count('\n') == 1);
    QCOMPARE(static_cast<int>(log->size()), accesses);
    // The last pattern written is zeros: the card is not left driving the fixture.
    const PortAccess& lastWrite = (*log)[log->size() - 4];
    QVERIFY(lastWrite.write);
    QCOMPARE(lastWrite.value, uint8_t{0});
}

// Through Comedi the program names no base: the one to check is the base the card was attached
// at, not KIVLIB_CARD's.
void CardAnswersTest::throughComediTheAttachedBaseIsChecked() {
    auto log = std::make_shared<AccessLog>();
    CommandOutcome outcome = RunDiagnoseCommand({}, [&] {
        InstallPortLibrary(LoggingCard(
            std::make_unique<LatchingStub>(kBase, Ports(0x300, 0x307)), log, kBase,
            "Comedi device /dev/comedi0 (driver 8255, board 8255), subdevices 0 and 1, reached "
            "through comedilib",
            CardKind::KernelDriver));
        return true;
    });
    QCOMPARE(outcome.exitStatus, 2);
    const QString err = QString::fromStdString(outcome.err);
    QVERIFY2(err.contains("no card answers at 0x300 (Comedi device /dev/comedi0"), qPrintable(err));
    QVERIFY2(err.endsWith(". No line is judged. Check the base the card was attached at "
                          "(comedi_config NODE 8255 BASE,BASE+4, or the attach line of the card "
                          "list) against the card's jumpers, and that the card is seated in its "
                          "slot\n"),
             qPrintable(err));
    QVERIFY(!err.contains("KIVLIB_CARD"));
}

QTEST_GUILESS_MAIN(CardAnswersTest)
#include "tst_card_answers.moc"
