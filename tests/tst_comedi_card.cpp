// The Comedi backend over a fake Comedi device made of the simulated chips and cable: the
// setting, every refusal (nothing written, the device closed and unlocked), how each port access
// becomes one Comedi call, and that the card behaves as the simulated card does.
#include <QDir>
#include <QFile>
#include <QTest>
#include <random>

#include "card/card_access.h"
#include "card/comedi/comedi_access.h"
#include "card/comedi/comedi_card.h"
#include "card/comedi_setting.h"
#include "card/linux/start/privileged_start.h"
#include "card/linux/start/real_card.h"
#include "card/messages.h"
#include "card/port_library.h"
#include "card/sim/cable_faults.h"
#include "tests/child_exit.h"
#include "tests/fake_comedi.h"
#include "tests/fake_machine.h"
#include "tests/stderr_capture.h"
#include "tests/sysfs_fixture.h"

namespace {

// The states of the fake device that a row of refusals can ask for. Arrange applies one to a
// FakeComedi that still has its defaults, which Good leaves as they are: a usable device at
// /dev/comedi0 with two 8255 subdevices. NamedNotDio and NamedMissing share one layout and differ
// through the setting in the row: 0,1 names the analogue input, 1,5 a subdevice that is not there.
enum class Situation {
    Good,
    NodeMissing,
    RegularFile,
    OtherMajor,
    NotInGroup,
    NoUdevRule,
    NotAttached,
    NotComedi,
    OneChip,
    NoChip,
    NamedNotDio,
    NamedMissing,
    FirstBusy,
    SecondBusy,
};

void Arrange(FakeComedi& fake, Situation situation) {
    FakeSubdevice analogIn;
    analogIn.type = COMEDI_SUBD_AI;
    analogIn.channels = 16;
    // Digital I/O like an 8255, but with 8 lines instead of 24, so it must not be counted as a
    // chip.
    FakeSubdevice narrowDio;
    narrowDio.channels = 8;
    switch (situation) {
        case Situation::Good:
            break;
        case Situation::NodeMissing:
            // The device sits at another path than the settings in the rows name, /dev/comedi0 and
            // /dev/comedi7, so neither of them exists.
            fake.node = "/dev/comedi1";
            break;
        case Situation::RegularFile:
            fake.nodeInfo.characterDevice = false;
            fake.nodeInfo.major = 0;
            break;
        case Situation::OtherMajor:
            fake.nodeInfo.major = 1;
            break;
        case Situation::NotInGroup:
            fake.openErrno = EACCES;
            break;
        case Situation::NoUdevRule:
            fake.openErrno = EACCES;
            fake.nodeInfo.mode = 0600;
            fake.nodeInfo.group = "root";
            break;
        case Situation::NotAttached:
            fake.openErrno = ENODEV;
            break;
        case Situation::NotComedi:
            fake.openErrno = ENOTTY;
            break;
        case Situation::OneChip:
            fake.subdevices = {ChipSubdevice(0), narrowDio};
            break;
        case Situation::NoChip:
            fake.subdevices = {analogIn, narrowDio};
            break;
        case Situation::NamedNotDio:
        case Situation::NamedMissing:
            fake.subdevices = {analogIn, ChipSubdevice(0), ChipSubdevice(1)};
            break;
        case Situation::FirstBusy:
            fake.subdevices[0].lockedElsewhere = true;
            break;
        case Situation::SecondBusy:
            // The first subdevice is free and the second is taken, so this checks that a lock on
            // the first does not outlast the refusal.
            fake.subdevices[1].lockedElsewhere = true;
            break;
    }
}

// Runs the setting through PrepareCardAccess with the fake in place of comedilib. The host points
// at a local table of calls, which ends with this function, so the returned access must not rely
// on that pointer; fake itself has to outlive the access.
CardAccess Prepare(FakeMachine& machine, FakeComedi& fake, const QString& setting,
                   std::optional<std::string> ports = std::nullopt) {
    CardHost host = machine.Host();
    const ComediCalls calls = fake.Calls();
    host.comedi = &calls;
    return PrepareCardAccess({setting.toStdString(), std::move(ports), std::nullopt}, host);
}

// Opens the fake directly, without a host, and hands over just the backend for tests of port
// accesses. The fake must be in working order and outlive the backend.
std::unique_ptr<PortBackend> OpenOn(FakeComedi& fake) {
    CardAccess access = PrepareComediCard(ParseComediSetting("comedi:/dev/comedi0"), CardFacts{},
                                          std::nullopt, fake.Calls());
    if (!access.cardFound()) {
        // QVERIFY returns without a value and so cannot be used in a function that returns one;
        // qFatal ends the run instead.
        qFatal("the fake device was refused: %s", access.message.c_str());
    }
    // Drops what opening and locking logged, so a test can compare the log with its own accesses
    // alone.
    fake.log.clear();
    return std::move(access.backend);
}

struct Access {
    bool write;
    int offset;
    uint8_t value;
};

}  // namespace

Q_DECLARE_METATYPE(Situation)

class ComediCardTest : public QObject {
    Q_OBJECT
  private slots:
    void settingForms_data();
    void settingForms();
    void refusals_data();
    void refusals();
    void opensAndLocksTheTwoChips_data();
    void opensAndLocksTheTwoChips();
    void portsSettingIgnored();
    void accessesBecomeOneCallEach_data();
    void accessesBecomeOneCallEach();
    void modesOneAndTwoRefused_data();
    void modesOneAndTwoRefused();
    void behavesAsTheSimulatedCard_data();
    void behavesAsTheSimulatedCard();
    void controlWordsMeanTheSame_data();
    void controlWordsMeanTheSame();
    void failedCallEndsTheProgram();
    void pciDeviceRunByComedi_data();
    void pciDeviceRunByComedi();
    void noPrivilegeTakenAndCapabilitiesStillDropped();
};

void ComediCardTest::settingForms_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("node");  // empty: refused
    QTest::addColumn<QString>("subdevices");
    QTest::newRow("first node") << "comedi:/dev/comedi0"
                                << "/dev/comedi0"
                                << "";
    QTest::newRow("last node") << "comedi:/dev/comedi15"
                               << "/dev/comedi15"
                               << "";
    QTest::newRow("subdevices") << "comedi:/dev/comedi3:2,3"
                                << "/dev/comedi3"
                                << "2,3";
    // The order is kept, not sorted, because it decides which subdevice serves as the first chip.
    QTest::newRow("subdevices reversed") << "comedi:/dev/comedi0:1,0"
                                         << "/dev/comedi0"
                                         << "1,0";
    QTest::newRow("past the last node") << "comedi:/dev/comedi16"
                                        << ""
                                        << "";
    // 01 would be the number 1 again, but the path /dev/comedi01 is a different file.
    QTest::newRow("leading zero") << "comedi:/dev/comedi01"
                                  << ""
                                  << "";
    QTest::newRow("no number") << "comedi:/dev/comedi"
                               << ""
                               << "";
    QTest::newRow("signed") << "comedi:/dev/comedi+1"
                            << ""
                            << "";
    QTest::newRow("another path") << "comedi:/tmp/comedi0"
                                  << ""
                                  << "";
    QTest::newRow("relative") << "comedi:dev/comedi0"
                              << ""
                              << "";
    QTest::newRow("climbing out") << "comedi:/dev/comedi0/../sda"
                                  << ""
                                  << "";
    QTest::newRow("dotted") << "comedi:/dev/../dev/comedi0"
                            << ""
                            << "";
    QTest::newRow("trailing slash") << "comedi:/dev/comedi0/"
                                    << ""
                                    << "";
    QTest::newRow("one subdevice") << "comedi:/dev/comedi0:1"
                                   << ""
                                   << "";
    QTest::newRow("the same twice") << "comedi:/dev/comedi0:1,1"
                                    << ""
                                    << "";
    QTest::newRow("three") << "comedi:/dev/comedi0:1,2,3"
                           << ""
                           << "";
    QTest::newRow("not numbers") << "comedi:/dev/comedi0:a,b"
                                 << ""
                                 << "";
    QTest::newRow("empty list") << "comedi:/dev/comedi0:"
                                << ""
                                << "";
    QTest::newRow("too large") << "comedi:/dev/comedi0:0,256"
                               << ""
                               << "";
}

// A refused form is tried twice, in the parser and through Prepare, where the empty log shows that
// the node was not even opened. An accepted form is tried in the parser alone.
void ComediCardTest::settingForms() {
    QFETCH(QString, text);
    QFETCH(QString, node);
    QFETCH(QString, subdevices);
    Result<ComediSetting> parsed = ParseComediSetting(text.toStdString());
    if (node.isEmpty()) {
        QVERIFY(!parsed.ok());
        QVERIFY2(parsed.failure.error.find(
                     "valid forms: comedi:/dev/comediN with N from 0 to 15") != std::string::npos,
                 parsed.failure.error.c_str());
        // Refused before anything is looked at.
        FakeComedi fake;
        FakeMachine machine;
        CardAccess access = Prepare(machine, fake, text);
        QVERIFY(access.portsOpen() && !access.cardFound());
        QVERIFY(fake.log.empty());
        return;
    }
    QVERIFY2(parsed.value, parsed.failure.error.c_str());
    QCOMPARE(QString::fromStdString(parsed.value->node), node);
    QString got;
    if (parsed.value->subdevices) {
        got = QString("%1,%2")
                  .arg((*parsed.value->subdevices)[0])
                  .arg((*parsed.value->subdevices)[1]);
    }
    QCOMPARE(got, subdevices);
}

// The rows split in two: a missing, wrong or unsuitable device leaves portsOpen true and just
// finds no card, while a device that exists but is denied or busy makes it false.
void ComediCardTest::refusals_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<Situation>("situation");
    QTest::addColumn<bool>("portsOpen");  // false: "Can't find the port~"
    QTest::addColumn<bool>("opened");     // the node was opened (and closed again)
    QTest::addColumn<QStringList>("reason");
    const QString zero = "comedi:/dev/comedi0";
    QTest::newRow("node missing")
        << zero << Situation::NodeMissing << true << false
        << QStringList{"/dev/comedi0 does not exist", "sudo modprobe 8255_pci",
                       "sudo modprobe comedi comedi_num_legacy_minors=4 && sudo modprobe 8255 && "
                       "sudo comedi_config /dev/comedi0 8255 0x300,0x304"};
    // Minors count from 0, so node 7 needs 8 of them; the row for node 0 gets 4.
    QTest::newRow("node missing, higher minor")
        << "comedi:/dev/comedi7" << Situation::NodeMissing << true << false
        << QStringList{"comedi_num_legacy_minors=8",
                       "sudo comedi_config /dev/comedi7 8255 0x300,0x304"};
    // opened is false here: the kind of node is settled from its file information, so a plain file
    // or another driver's device is left alone.
    QTest::newRow("regular file") << zero << Situation::RegularFile << true << false
                                  << QStringList{"/dev/comedi0 is not a Comedi device",
                                                 "not a character device; it was not opened"};
    QTest::newRow("another device")
        << zero << Situation::OtherMajor << true << false
        << QStringList{"is not a Comedi device", "major number 1; it was not opened",
                       "Comedi's major number is 98"};
    // The open is tried and fails, which is why opened is true although nothing stays open. The
    // message shows the node's own mode and group, then the command that joins that group.
    QTest::newRow("not in the group")
        << zero << Situation::NotInGroup << false << true
        << QStringList{"cannot open /dev/comedi0 (Permission denied)", "crw-rw---- root:iocard",
                       "not in the group iocard", "sudo adduser $USER iocard"};
    QTest::newRow("no udev rule") << zero << Situation::NoUdevRule << false << true
                                  << QStringList{"crw------- root:root", "group iocard",
                                                 "sudo adduser $USER iocard"};
    QTest::newRow("nothing attached")
        << zero << Situation::NotAttached << true << true
        << QStringList{"no card is attached to /dev/comedi0 (No such device)",
                       "sudo comedi_config /dev/comedi0 8255 0x300,0x304"};
    QTest::newRow("not answering as Comedi") << zero << Situation::NotComedi << true << true
                                             << QStringList{"/dev/comedi0 is not a Comedi device"};
    // The 8-line subdevice does not count, so the tally is 1, in the singular; the list shows both
    // so the user can see why.
    QTest::newRow("one 8255")
        << zero << Situation::OneChip << true << true
        << QStringList{
               "/dev/comedi0 (driver 8255, board 8255) has 1 digital I/O subdevice of 24 "
               "lines, and the card needs two, one for each 8255",
               "its subdevices: 0 digital I/O (24 lines), 1 digital I/O (8 lines)"};
    QTest::newRow("no 8255") << zero << Situation::NoChip << true << true
                             << QStringList{
                                    "has 0 digital I/O subdevices of 24 lines",
                                    "0 analog input (16 channels), 1 digital I/O (8 lines)"};
    QTest::newRow("named subdevice not digital I/O")
        << "comedi:/dev/comedi0:0,1" << Situation::NamedNotDio << true << true
        << QStringList{
               "subdevice 0 of /dev/comedi0 (driver 8255, board 8255) is analog input "
               "(16 channels), not digital I/O of 24 lines"};
    QTest::newRow("named subdevice missing")
        << "comedi:/dev/comedi0:1,5" << Situation::NamedMissing << true << true
        << QStringList{"has no subdevice 5", "2 digital I/O (24 lines)"};
    QTest::newRow("first busy") << zero << Situation::FirstBusy << false << true
                                << QStringList{"subdevice 0 of /dev/comedi0", "is busy",
                                               "fuser -v /dev/comedi0"};
    QTest::newRow("second busy") << zero << Situation::SecondBusy << false << true
                                 << QStringList{"subdevice 1 of /dev/comedi0", "is busy"};
}

// Arranges the fake, prepares the card and then checks three things: the verdict, the message and
// that the device was left as it was found. This last one matters most in the rows that fail after
// opening, where the node must be closed and locks released.
void ComediCardTest::refusals() {
    QFETCH(QString, setting);
    QFETCH(Situation, situation);
    QFETCH(bool, portsOpen);
    QFETCH(bool, opened);
    QFETCH(QStringList, reason);
    FakeComedi fake;
    Arrange(fake, situation);
    FakeMachine machine;
    CardAccess access = Prepare(machine, fake, setting);
    QCOMPARE(access.portsOpen(), portsOpen);
    QVERIFY(!access.cardFound());
    QVERIFY(!access.backend);
    const QString message = QString::fromStdString(access.message);
    QVERIFY2(message.startsWith("KIVLIB_CARD=" + setting + ": "), qPrintable(message));
    for (const QString& part : reason) {
        QVERIFY2(message.contains(part), qPrintable(message));
    }
    // Nothing reached the card, and nothing is left open or locked.
    QCOMPARE(fake.AccessCalls(), 0L);
    QVERIFY(!fake.isOpen);
    QVERIFY(!fake.AnyLocked());
    // rfind with position 0 matches at the very start of an entry, so this finds a logged open
    // call and not the word further on. The entry is there even if the open failed.
    bool openCalled = std::find_if(fake.log.begin(), fake.log.end(), [](const std::string& c) {
                          return c.rfind("open ", 0) == 0;
                      }) != fake.log.end();
    QCOMPARE(openCalled, opened);
    // No privileged step for a Comedi card.
    QVERIFY(machine.calls.empty());
}

void ComediCardTest::opensAndLocksTheTwoChips_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("withAnalogFirst");
    QTest::addColumn<QString>("locked");
    QTest::addColumn<QString>("described");
    QTest::newRow("the only two") << "comedi:/dev/comedi0" << false << "0,1"
                                  << "Comedi device /dev/comedi0 (driver 8255, board 8255), "
                                     "subdevices 0 and 1, reached through comedilib; its ports "
                                     "are shown at 0x300-0x307";
    // Subdevice 0 is analogue, and 1, 2 and 3 would do; without a choice in the setting the first
    // two that fit are taken.
    QTest::newRow("the first two 8255s") << "comedi:/dev/comedi0" << true << "1,2"
                                         << "subdevices 1 and 2";
    QTest::newRow("named") << "comedi:/dev/comedi0:3,1" << true << "3,1"
                           << "subdevices 3 and 1";
}

void ComediCardTest::opensAndLocksTheTwoChips() {
    QFETCH(QString, setting);
    QFETCH(bool, withAnalogFirst);
    QFETCH(QString, locked);
    QFETCH(QString, described);
    FakeComedi fake;
    if (withAnalogFirst) {
        FakeSubdevice analogIn;
        analogIn.type = COMEDI_SUBD_AI;
        // Four subdevices, so that there is one more 8255 than the card needs. The third and
        // fourth share the fake's second chip, which does not matter because no port is accessed
        // here.
        fake.subdevices = {analogIn, ChipSubdevice(0), ChipSubdevice(1), ChipSubdevice(1)};
    }
    FakeMachine machine;
    CardAccess access = Prepare(machine, fake, setting);
    QVERIFY2(access.portsOpen() && access.cardFound(), access.message.c_str());
    QVERIFY2(QString::fromStdString(access.message).contains(described), access.message.c_str());
    // The facts of the card, as the window, the diagnosis and the records get them.
    const CardFacts& facts = access.facts;
    QCOMPARE(facts.kind, CardKind::KernelDriver);
    QCOMPARE(facts.base, int32_t{kComediCardBase});
    QCOMPARE(QString::fromStdString(facts.setting), setting);
    QVERIFY(!facts.foundByItself);
    QCOMPARE(facts.comediNode, std::string("/dev/comedi0"));
    QCOMPARE(facts.comediDriver, std::string("8255"));
    QCOMPARE(facts.comediBoard, std::string("8255"));
    QStringList lockedNow;
    for (const QString& s : locked.split(',')) {
        QVERIFY(fake.subdevices[s.toUInt()].locked);
        lockedNow << s;
    }
    QCOMPARE(QString("%1,%2").arg(facts.comediSubdevices[0]).arg(facts.comediSubdevices[1]),
             locked);
    QCOMPARE(fake.AccessCalls(), 0L);  // opening writes nothing
    // Destroying the backend is what unlocks the subdevices and closes the node here, without a
    // further call.
    access.backend.reset();
    QVERIFY(!fake.AnyLocked());
    QVERIFY(!fake.isOpen);
}

// A port method has no use for a Comedi card, but it is no reason to refuse it: the card opens and
// a warning names the ignored setting.
void ComediCardTest::portsSettingIgnored() {
    FakeComedi fake;
    FakeMachine machine;
    StderrCapture err;
    CardAccess access = Prepare(machine, fake, "comedi:/dev/comedi0", "devport");
    QVERIFY(access.cardFound());
    QVERIFY(machine.calls.empty());  // /dev/port was not opened
    QVERIFY2(err.Text().find("KIVLIB_PORTS=devport is ignored: a Comedi card is reached through "
                             "its kernel driver") != std::string::npos,
             err.Text().c_str());
}

void ComediCardTest::accessesBecomeOneCallEach_data() {
    QTest::addColumn<bool>("write");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("call");  // empty: no Comedi call
    QTest::addColumn<int>("read");
    // A mode set on an 8255 also clears its output latches, so the directions are followed by a
    // write of zeros to the 24 lines, in the same instruction list.
    QTest::newRow("mode set, all outputs")
        << true << 3 << 0x80
        << "insnlist 0:config 0 out 0:config 8 out 0:config 16 out 0:config 20 out "
           "0:bits ffffff=000000"
        << 0;
    QTest::newRow("mode set, all inputs, chip 2")
        << true << 7 << 0x9B
        << "insnlist 1:config 0 in 1:config 8 in 1:config 16 in 1:config 20 in "
           "1:bits ffffff=000000"
        << 0;
    QTest::newRow("mode set, B and C upper inputs")
        << true << 3 << 0x8A
        << "insnlist 0:config 0 out 0:config 8 in 0:config 16 out 0:config 20 in "
           "0:bits ffffff=000000"
        << 0;
    QTest::newRow("mode set, A and C lower inputs")
        << true << 7 << 0x91
        << "insnlist 1:config 0 in 1:config 8 out 1:config 16 in 1:config 20 out "
           "1:bits ffffff=000000"
        << 0;
    QTest::newRow("bit set, C.7") << true << 3 << 0x0F
                                  << "bitfield2 0 mask 800000 bits 800000 base 0" << 0;
    QTest::newRow("bit reset, C.3, chip 2")
        << true << 7 << 0x06 << "bitfield2 1 mask 080000 bits 000000 base 0" << 0;
    QTest::newRow("bit set, C.0") << true << 3 << 0x01
                                  << "bitfield2 0 mask 010000 bits 010000 base 0" << 0;
    QTest::newRow("port A") << true << 0 << 0x5A << "bitfield2 0 mask 0000ff bits 00005a base 0"
                            << 0;
    // Offset 5 is port B of chip 2, so 0xC3 moves up 8 bits; lines outside the mask keep their
    // state.
    QTest::newRow("port B, chip 2")
        << true << 5 << 0xC3 << "bitfield2 1 mask 00ff00 bits 00c300 base 0" << 0;
    QTest::newRow("port C") << true << 2 << 0x81 << "bitfield2 0 mask ff0000 bits 810000 base 0"
                            << 0;
    // A read has an empty mask and so writes nothing. After opening, the ports are inputs with
    // nothing driving them, and the pull-ups give 0xFF.
    QTest::newRow("read port A, pulled up")
        << false << 4 << 0 << "bitfield2 1 mask 000000 bits 000000 base 0" << 0xFF;
    QTest::newRow("read port C") << false << 2 << 0 << "bitfield2 0 mask 000000 bits 000000 base 0"
                                 << 0xFF;
    QTest::newRow("read a control register") << false << 3 << 0 << "" << 0xFF;
    QTest::newRow("read the other control register") << false << 7 << 0 << "" << 0xFF;
}

void ComediCardTest::accessesBecomeOneCallEach() {
    QFETCH(bool, write);
    QFETCH(int, offset);
    QFETCH(int, value);
    QFETCH(QString, call);
    QFETCH(int, read);
    FakeComedi fake;
    auto card = OpenOn(fake);
    if (write) {
        card->Out(offset, static_cast<uint8_t>(value));
    } else {
        QCOMPARE(int{card->In(offset)}, read);
    }
    std::vector<std::string> expected;
    if (!call.isEmpty()) {
        expected.push_back(call.toStdString());
    }
    // Comparing the complete log shows that there was one call, not a read followed by a write,
    // and none where the row leaves call empty.
    QCOMPARE(fake.log, expected);
}

void ComediCardTest::modesOneAndTwoRefused_data() {
    QTest::addColumn<int>("word");
    // 0xA0 is the mode-set bit 7 plus bit 5, group A in mode 1; 0xC0 has bit 6 instead, for mode
    // 2; 0x84 has bit 2, group B in mode 1.
    QTest::newRow("group A mode 1") << 0xA0;
    QTest::newRow("group A mode 2") << 0xC0;
    QTest::newRow("group B mode 1") << 0x84;
    QTest::newRow("both") << 0xE6;
}

void ComediCardTest::modesOneAndTwoRefused() {
    QFETCH(int, word);
    FakeComedi fake;
    auto card = OpenOn(fake);
    StderrCapture err;
    card->Out(3, static_cast<uint8_t>(word));
    card->Out(7, static_cast<uint8_t>(word));
    QVERIFY(fake.log.empty());
    std::string text = err.Text();
    QVERIFY2(text.find("refused the control word " + Hex(static_cast<uint64_t>(word), 2) +
                       " for /dev/comedi0 subdevice 0: modes 1 and 2 cannot be set through "
                       "Comedi, and nothing was written (reported once)") != std::string::npos,
             text.c_str());
    // Two words were refused but one line was printed, so the refusal on the second chip stayed
    // silent. The 1L matches the type std::count returns here, as QCOMPARE wants equal types.
    QCOMPARE(std::count(text.begin(), text.end(), '\n'), 1L);
    // The chips keep their mode 0 set-up.
    QCOMPARE(int{fake.chips.chip(0).control}, 0x9B);
}

void ComediCardTest::behavesAsTheSimulatedCard_data() {
    QTest::addColumn<QString>("faults");
    QTest::addColumn<uint>("seed");
    QTest::newRow("good cable") << "" << 1u;
    QTest::newRow("good cable, another run") << "" << 2u;
    QTest::newRow("open and short") << "open=5,short=8+9" << 3u;
    QTest::newRow("stuck and crossed") << "stuck0=20,stuck1=2,swap=0+23" << 4u;
    QTest::newRow("chained shorts in port C") << "short=16+17,short=17+22" << 5u;
}

// Every access of a long random run gives the same reads as the simulated card with the same
// cable: mode sets (which clear the latches), bit set/reset on port C, split port C, writes to
// input ports, reads of outputs and inputs.
void ComediCardTest::behavesAsTheSimulatedCard() {
    QFETCH(QString, faults);
    QFETCH(uint, seed);
    std::vector<CableFault> parsed;
    if (!faults.isEmpty()) {
        parsed = *ParseCableFaults(faults.toStdString()).value;
    }
    SimulatedCard simulated(parsed);
    FakeComedi fake(parsed);
    // 20000 steps would fill the log for nothing; AccessCalls is still used at the end and must
    // count without it.
    fake.logging = false;
    auto card = OpenOn(fake);
    // mt19937 gives the same numbers for the same seed with any standard library, so a failure can
    // be repeated from the seed in its message.
    std::mt19937 random(seed);
    for (int step = 0; step < 20000; ++step) {
        int offset = static_cast<int>(random() % 8);
        auto value = static_cast<uint8_t>(random());
        bool control = offset % 4 == kControlOffset;
        // Control registers are not read, just written; the other ports are read about half of the
        // time. random() comes first in the condition, so a number is drawn at this point whatever
        // the offset.
        if (random() % 2 == 0 && !control) {
            uint8_t expected = simulated.In(offset);
            uint8_t got = card->In(offset);
            // Compared by hand because QCOMPARE would not say at which step, port and seed the two
            // cards parted.
            if (got != expected) {
                QFAIL(qPrintable(QString("step %1: port %2 read 0x%3 through Comedi, 0x%4 on the "
                                         "simulated card (seed %5)")
                                     .arg(step)
                                     .arg(offset)
                                     .arg(got, 2, 16, QChar('0'))
                                     .arg(expected, 2, 16, QChar('0'))
                                     .arg(seed)));
            }
            continue;
        }
        // Modes 1 and 2 are refused through Comedi, so their bits are cleared from a mode set:
        // 0xE6 becomes 0x82. A word with bit 7 clear is a bit set/reset and passes unchanged.
        if (control && (value & i8255::kModeSet)) {
            value &= static_cast<uint8_t>(~(i8255::kGroupAModeMask | i8255::kGroupBMode1));
        }
        simulated.Out(offset, value);
        card->Out(offset, value);
    }
    QCOMPARE(fake.AccessCalls() > 0, true);
}

void ComediCardTest::controlWordsMeanTheSame_data() {
    QTest::addColumn<QString>("faults");
    // Writes in order, "OFFSET=VALUE" in hex; then the levels at chip 1's and chip 2's pins.
    QTest::addColumn<QString>("writes");
    QTest::addColumn<QString>("levels");
    // The levels are 24-bit words with port C in the top byte and port A in the lowest: A=5a, B=a5
    // and C=3c give 3ca55a. Chip 2 sees the same because 7=9b makes its ports inputs.
    QTest::newRow("chip 1 drives every port") << ""
                                              << "3=80 0=5a 1=a5 2=3c 7=9b"
                                              << "3ca55a 3ca55a";
    QTest::newRow("both chips read: the pull-ups") << ""
                                                   << "3=9b 7=9b 0=00"
                                                   << "ffffff ffffff";
    // 9a makes C's lower half the one output. 05 reaches the pins as 5, and the upper half is
    // pulled up to f.
    QTest::newRow("port C's lower half drives alone") << ""
                                                      << "3=9a 2=05 7=9b"
                                                      << "f5ffff f5ffff";
    QTest::newRow("bit set/reset on port C") << ""
                                             << "3=80 7=9b 2=00 3=0f 3=03 3=0e"
                                             << "020000 020000";
    // 88 makes A, B and C's lower half outputs and the upper half an input. 01 and 07 set C.0 and
    // C.3, giving 9; 09 sets C.4, which is in the input half and hidden by the pull-up.
    QTest::newRow("bit set/reset on chip 2, port C in two halves")
        << ""
        << "3=9b 7=88 6=00 7=01 7=07 7=09 7=01"
        << "f90000 f90000";
    QTest::newRow("a mode set clears the latches") << ""
                                                   << "7=9b 3=80 0=ff 1=ff 2=ff 3=80"
                                                   << "000000 000000";
    // The words a0, 84 and c0 follow the data write. If one of them had been taken as a mode set,
    // the 12 in port A would be gone.
    QTest::newRow("mode 1 and 2 refused: the set-up stays") << ""
                                                            << "7=9b 3=80 0=12 3=a0 3=84 3=c0"
                                                            << "000012 000012";
    // 90 leaves A of chip 1 an input with B and C as outputs, 8b does the reverse on chip 2; so 77
    // and 66 come from chip 1 and 99 from chip 2, without a clash.
    QTest::newRow("each chip drives some groups") << ""
                                                  << "3=90 7=8b 1=77 2=66 4=99"
                                                  << "667799 667799";
    QTest::newRow("an open wire between the drivers") << "open=0"
                                                      << "3=90 7=8b 1=77 2=66 4=98"
                                                      << "667799 667798";
}

// A control word means the same to the simulated chip and through Comedi: the same writes give
// the same levels at the pins of both chips.
void ComediCardTest::controlWordsMeanTheSame() {
    QFETCH(QString, faults);
    QFETCH(QString, writes);
    QFETCH(QString, levels);
    std::vector<CableFault> parsed;
    if (!faults.isEmpty()) {
        parsed = *ParseCableFaults(faults.toStdString()).value;
    }
    SimulatedCard simulated(parsed);
    FakeComedi fake(parsed);
    auto card = OpenOn(fake);
    StderrCapture err;  // the refused words are reported
    for (const QString& write : writes.split(' ')) {
        const QStringList parts = write.split('=');
        const int offset = parts[0].toInt(nullptr, 16);
        const auto value = static_cast<uint8_t>(parts[1].toUInt(nullptr, 16));
        simulated.Out(offset, value);
        card->Out(offset, value);
    }
    auto shown = [](const std::array<uint32_t, 2>& pins) {
        return QString("%1 %2").arg(pins[0], 6, 16, QChar('0')).arg(pins[1], 6, 16, QChar('0'));
    };
    QCOMPARE(shown(fake.chips.PinLevels()), shown(simulated.PinLevels()));
    // Comparing the two cards alone would miss a mistake they share, so the simulated one is also
    // held against the levels worked out in the row.
    QCOMPARE(shown(simulated.PinLevels()), levels);
}

void ComediCardTest::failedCallEndsTheProgram() {
    FakeComedi fake;
    auto card = OpenOn(fake);
    // Set after OpenOn, so the card opens normally and the next access is the one that fails.
    fake.failErrno = EIO;
    // A failed port access ends the program, so it is made in a child process whose exit status
    // and standard error can be examined.
    ChildExit child = RunInChild([&card] { card->Out(1, 0x12); });
    QVERIFY(child.exited);
    QCOMPARE(child.status, EXIT_FAILURE);
    QVERIFY2(child.stderrText.find("port access failed, ending: comedi_dio_bitfield2 on "
                                   "/dev/comedi0 subdevice 0 failed: Input/output error") !=
                 std::string::npos,
             child.stderrText.c_str());
    // Offset 7 is chip 2's control register, so the failure comes from the instruction list and
    // names subdevice 1, unlike the data write above.
    child = RunInChild([&card] { card->Out(7, 0x80); });
    QCOMPARE(child.status, EXIT_FAILURE);
    QVERIFY2(child.stderrText.find("comedi_do_insnlist on /dev/comedi0 subdevice 1 failed") !=
                 std::string::npos,
             child.stderrText.c_str());
}

void ComediCardTest::pciDeviceRunByComedi_data() {
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QStringList>("nodes");  // the class folder's comediN, each -> its device
    QTest::addColumn<QString>("named");      // empty: not refused for Comedi
    QTest::addColumn<bool>("memoryOnly");    // the card's registers are in a memory BAR
    QTest::newRow("its own node") << "8255_pci" << QStringList{"comedi0=0000:03:00.0"}
                                  << "/dev/comedi0" << false;
    QTest::newRow("a card with memory BARs only")
        << "8255_pci" << QStringList{"comedi1=0000:03:00.0"} << "/dev/comedi1" << true;
    // Two nodes exist, and the match has to go by the device each one links to, since the first
    // node belongs to the other card.
    QTest::newRow("among others") << "cb_pcidio"
                                  << QStringList{"comedi0=0000:04:00.0", "comedi2=0000:03:00.0"}
                                  << "/dev/comedi2" << false;
    QTest::newRow("another device's node")
        << "8255_pci" << QStringList{"comedi0=0000:04:00.0"} << "" << false;
    QTest::newRow("a driver that is not Comedi's")
        << "uio_pci_generic" << QStringList{} << "" << false;
}

void ComediCardTest::pciDeviceRunByComedi() {
    QFETCH(QString, driver);
    QFETCH(QStringList, nodes);
    QFETCH(QString, named);
    QFETCH(bool, memoryOnly);
    FakeMachine machine;
    // A user other than root holding the capability, with no card list: the Comedi node is
    // named before the list is asked for, as no listing would help.
    machine.rawIo = true;
    CardHost host = machine.Host();
    host.comediClassDir = machine.Path("comedi");
    const QString devices = QString::fromStdString(host.pciDevicesDir);
    QByteArray resource = ResourceFile({{0xe000, 0xe01f, kIoBarFlags}});
    QByteArray card =
        memoryOnly ? ResourceFile({{0xfe000000, 0xfe000fff, kMemBarFlags}}) : resource;
    QVERIFY(MakePciDevice(devices, "0000:03:00.0", card, driver, ConfigSpace(1)));
    QVERIFY(MakePciDevice(devices, "0000:04:00.0", resource, "8255_pci", ConfigSpace(1)));
    for (const QString& node : nodes) {
        // A node is written NAME=ADDRESS. It becomes a folder comediN with a link called device to
        // the PCI device's folder, which ties the node to its card.
        QString name = node.section('=', 0, 0);
        QString folder = QString::fromStdString(host.comediClassDir) + "/" + name;
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::link(devices + "/" + node.section('=', 1), folder + "/device"));
    }
    CardAccess access = PrepareCardAccess({"pci:0000:03:00.0", std::nullopt, std::nullopt}, host);
    const QString message = QString::fromStdString(access.message);
    if (named.isEmpty()) {
        QVERIFY2(!message.contains("Comedi"), qPrintable(message));
        return;
    }
    QVERIFY(access.portsOpen() && !access.cardFound());
    QVERIFY2(
        message.contains("PCI device 0000:03:00.0 is run by the kernel's Comedi driver " + driver +
                         ", which made " + named + " for it: set KIVLIB_CARD=comedi:" + named),
        qPrintable(message));
    QVERIFY(machine.calls.empty());  // no port permission asked for
}

// Goes through the start-up path, PrepareProcessForCard, and then uses the port library as a
// caller would. The setting needs no port permission, yet capabilities the process was given must
// still be dropped.
void ComediCardTest::noPrivilegeTakenAndCapabilitiesStillDropped() {
    FakeComedi fake;
    FakeMachine machine;
    machine.rawIo = true;  // granted anyway
    CardHost host = machine.Host();
    const ComediCalls calls = fake.Calls();
    host.comedi = &calls;
    QCOMPARE(PrepareProcessForCard({"comedi:/dev/comedi0", std::nullopt, std::nullopt}, host), 0);
    QCOMPARE(machine.calls, (std::vector<std::string>{"no new privileges", "drop capabilities",
                                                      "query capabilities"}));
    QVERIFY(!machine.capabilitiesHeld);
    int32_t base = 0;
    QCOMPARE(OpenKivPort(), int16_t{1});
    QCOMPARE(GetDevicePortAddress(kCardDeviceSelector, base), int16_t{1});
    QCOMPARE(base, int32_t{0x300});
    QVERIFY(fake.isOpen);
    // The library still holds a card that works on fake, a local variable, so it has to let go
    // before this function returns.
    ResetPortLibrary();
}

QTEST_GUILESS_MAIN(ComediCardTest)
#include "tst_comedi_card.moc"
