// A real card from KIVLIB_CARD and KIVLIB_PORTS to the port library's answers, on a replaced
// machine: which system calls are made, in which order, and what the user is told. The card is
// resolved first, without privilege; the way to its ports is taken only for a resolved card.
#include <QDir>
#include <QTest>

#include "card/card_access.h"
#include "card/card_io.h"
#include "card/linux/ports/ioperm_ports.h"
#include "card/linux/start/real_card.h"
#include "card/port_library.h"
#include "tests/child_exit.h"
#include "tests/fake_machine.h"
#include "tests/stderr_capture.h"
#include "tests/sysfs_fixture.h"

namespace {

// The settings, the card list and the expected messages below spell this slot out again, so a
// change here has to be made there too.
constexpr const char* kSlot = "0000:03:00.0";

// The machine a row of the table runs on.
struct MachineState {
    // The errno ioperm fails with; 0 lets it succeed. openErrno does the same for opening
    // /dev/port.
    int iopermErrno = 0;
    int openErrno = 0;
    // Whether the process holds CAP_SYS_RAWIO. With EPERM this decides the advice: without it the
    // user is told to grant the capability, with it the search moves on to kernel lockdown.
    bool rawIo = true;
    QString lockdown{};  // empty: no lockdown file
    // When false there is no such file, so an open fails with ENOENT even though openErrno is 0.
    bool devPort = false;
    QByteArray pciResource{};  // empty: no PCI device
    // The driver and the configuration space are looked at only when pciResource is set, because
    // the PCI device is not made without it.
    QString driver{};
    QByteArray pciConfig{};
};

// A real card from its settings to the port library's answers.
struct RealCardCase {
    // The setting as the user would write it in KIVLIB_CARD. It is matched as a card whatever its
    // spelling, but messages repeat it as given.
    QString card;
    QString ports = "-";  // KIVLIB_PORTS; "-": unset
    MachineState machine{};
    // The two answers fail separately. A card that cannot be resolved leaves portsOpen true and
    // cardFound false; when port access fails or KIVLIB_PORTS is not understood, both are false.
    bool portsOpen = true;
    bool cardFound = true;
    // Stays 0 in rows whose card is not found, and is compared there as well.
    int base = 0;
    // The exact list of port calls, so leaving it out of a row claims that the kernel was asked
    // for nothing.
    QStringList calls{};  // {port} stands for the /dev/port path
    QStringList told{};   // all of these are in the message
    QString warned{};     // on standard error, before any failure
};

// A raw card as the facts of the port library give it.
struct RawCardFacts {
    // Kept as the user wrote it: the facts must give back "768", not the 0x300 it stands for.
    QString setting;
    QString ports = "-";     // KIVLIB_PORTS; "-": unset
    bool pciDevice = false;  // a PCI device at kSlot, with its IDs in sysfs
    int32_t base = 0;
    // Either "ioperm" or the path of the port device, as the facts name the way to the ports.
    QString reached;  // {port}: the /dev/port path
};

}  // namespace

// These stand after the anonymous namespace because the macro needs global scope and complete
// types. The data tables below use the three as column types.
Q_DECLARE_METATYPE(MachineState)
Q_DECLARE_METATYPE(RealCardCase)
Q_DECLARE_METATYPE(RawCardFacts)

class RealCardAccessTest : public QObject {
    Q_OBJECT
  private slots:
    void outcomes_data();
    void outcomes();
    void iopermCardReachesOnlyItsPorts();
    void iopermBackendReachesItsOffsets();
    void realCardIsNotOpenedLate();
    void portsHeldByADriver_data();
    void portsHeldByADriver();
    void factsOfTheCard_data();
    void factsOfTheCard();
    void portsHeldUnseen_data();
    void portsHeldUnseen();
};

// Fields a row leaves out keep their defaults: KIVLIB_PORTS unset, a holder of the capability, and
// both answers true. Designated initializers have to follow the order in which the fields are
// declared, so moving a field means moving it in the rows too.
void RealCardAccessTest::outcomes_data() {
    QTest::addColumn<RealCardCase>("row");

    // Holds a placeholder because the fake's port device gets its path only when a row runs.
    const QString devOpen = "open {port} cloexec rdwr";
    const QString setcap = "sudo setcap cap_sys_rawio+ep /usr/local/bin/dio-loopback";

    // ---- port access taken
    QTest::newRow("ioperm granted")
        << RealCardCase{.card = "0x300",
                        .base = 0x300,
                        .calls = {"ioperm 0x300 8 1"},
                        .told = {"card at 0x300, ports reached through ioperm"}};
    // 768 is 0x300 in decimal. The call and the message both use the hexadecimal form.
    QTest::newRow("decimal base") << RealCardCase{.card = "768",
                                                  .ports = "ioperm",
                                                  .base = 0x300,
                                                  .calls = {"ioperm 0x300 8 1"},
                                                  .told = {"0x300"}};
    // 0x301 leaves a remainder of 1 when divided by 8. The card is still opened, with its ports
    // running from 0x301 to 0x308, and the warning goes both to standard error and into the
    // message.
    QTest::newRow("off a boundary: allowed, with a warning") << RealCardCase{
        .card = "0x301",
        .base = 0x301,
        .calls = {"ioperm 0x301 8 1"},
        .told = {"warning: base 0x301 is not on an 8-port boundary"},
        .warned = "warning: KIVLIB_CARD=0x301: base 0x301 is not on an 8-port boundary"};
    // With KIVLIB_PORTS unset, a kernel without ioperm is the case that leads on to /dev/port. The
    // failed ioperm call stays in the record ahead of the open.
    QTest::newRow("ENOSYS falls back to /dev/port")
        << RealCardCase{.card = "0x300",
                        .machine = MachineState{.iopermErrno = ENOSYS, .devPort = true},
                        .base = 0x300,
                        .calls = {"ioperm 0x300 8 1", devOpen},
                        .told = {"reached through {port}"}};
    // Asking for devport skips ioperm altogether, so the open is the only call.
    QTest::newRow("devport asked for") << RealCardCase{.card = "0x300",
                                                       .ports = "devport",
                                                       .machine = MachineState{.devPort = true},
                                                       .base = 0x300,
                                                       .calls = {devOpen},
                                                       .told = {"reached through {port}"}};
    // BAR 0 is memory and BAR 1 is unused, so BAR 2 is the first with I/O ports. It spans 0xE010
    // to 0xE01F, which is 16 ports, but permission is taken for the card's 8 alone.
    QTest::newRow("PCI card") << RealCardCase{
        .card = "pci:0000:03:00.0",
        .machine = MachineState{.pciResource = ResourceFile({{0xF7D00000, 0xF7D0007F, kMemBarFlags},
                                                             kUnusedBar,
                                                             {0xE010, 0xE01F, kIoBarFlags}})},
        .base = 0xE010,
        .calls = {"ioperm 0xe010 8 1"},
        .told = {"PCI card 0000:03:00.0 at 0xe010 (BAR 2, 16 ports), ports reached "
                 "through ioperm"}};
    // I/O decoding being off is no reason to refuse. The card is opened as usual, and the user is
    // told how to switch the device on.
    QTest::newRow("PCI card not answering I/O cycles") << RealCardCase{
        .card = "pci:0000:03:00.0",
        .machine = MachineState{.pciResource = ResourceFile({{0xE000, 0xE007, kIoBarFlags}}),
                                .pciConfig = ConfigSpace(0x0000)},
        .base = 0xE000,
        .calls = {"ioperm 0xe000 8 1"},
        .told = {"I/O decoding is off",
                 "echo 1 | sudo tee /sys/bus/pci/devices/0000:03:00.0/enable"},
        .warned = "does not answer I/O cycles yet"};

    // ---- the card cannot be resolved: nothing is asked of the kernel
    QTest::newRow("refused base") << RealCardCase{
        .card = "0x60",
        .cardFound = false,
        .told = {"KIVLIB_CARD=0x60: base 0x60 is refused", "belong to the PC itself"}};
    // The card takes 8 ports, so 0xfffc would end at 0x10003, past the last port 0xffff. The
    // highest base that fits is 0xfff8, ending at exactly 0xffff.
    QTest::newRow("base past the last port")
        << RealCardCase{.card = "0xfffc", .cardFound = false, .told = {"at most 0xfff8"}};
    QTest::newRow("junk") << RealCardCase{
        .card = "card7",
        .cardFound = false,
        .told = {"KIVLIB_CARD=card7: not a card address", "valid forms"}};
    // The setting is repeated to the user, so the escape byte has to come out as the four
    // characters \x1b; sent raw, it would clear the terminal's screen.
    QTest::newRow("junk with a terminal escape")
        << RealCardCase{.card = "0x300\x1b[2J",
                        .cardFound = false,
                        .told = {"KIVLIB_CARD=0x300\\x1b[2J: not a card address"}};
    QTest::newRow("no such PCI device")
        << RealCardCase{.card = "pci:0000:03:00.0",
                        .cardFound = false,
                        .told = {"there is no PCI device 0000:03:00.0", "lspci -D"}};
    // The bound driver is noticed while the card is being resolved, so the list of calls stays
    // empty. The advice names both the slot and the driver to unbind.
    QTest::newRow("PCI card with a bound driver: refused") << RealCardCase{
        .card = "pci:0000:03:00.0",
        .machine = MachineState{.pciResource = ResourceFile({{0xE000, 0xE007, kIoBarFlags}}),
                                .driver = "parport_pc"},
        .cardFound = false,
        .told = {"KIVLIB_CARD=pci:0000:03:00.0: the kernel driver parport_pc is bound to "
                 "PCI device 0000:03:00.0 and owns its ports, so they are not touched",
                 "echo 0000:03:00.0 | sudo tee /sys/bus/pci/drivers/parport_pc/unbind"}};
    // /dev/port exists here and could be opened, yet the bound driver rules out this way as well.
    // A check tied to ioperm alone would let this row through.
    QTest::newRow("PCI card with a bound driver: not opened through /dev/port either")
        << RealCardCase{
               .card = "pci:0000:03:00.0",
               .ports = "devport",
               .machine = MachineState{.devPort = true,
                                       .pciResource = ResourceFile({{0xE000, 0xE007, kIoBarFlags}}),
                                       .driver = "virtio-pci"},
               .cardFound = false,
               .told = {"the kernel driver virtio-pci is bound", "/drivers/virtio-pci/unbind"}};
    // Two things are wrong with this device, and the message has to give both.
    QTest::newRow("PCI device without an I/O BAR, driver bound") << RealCardCase{
        .card = "pci:0000:03:00.0",
        .machine =
            MachineState{.pciResource = ResourceFile({{0xF7D00000, 0xF7D00FFF, kMemBarFlags}}),
                         .driver = "snd_hda_intel"},
        .cardFound = false,
        .told = {"has no I/O BAR", "the kernel driver snd_hda_intel is bound"}};
    // A base read from a BAR is held to the same lower limit as a typed one; the message names the
    // device and the BAR in place of a typed address.
    QTest::newRow("PCI BAR below 0x100") << RealCardCase{
        .card = "pci:0000:03:00.0",
        .machine = MachineState{.pciResource = ResourceFile({{0x80, 0x87, kIoBarFlags}})},
        .cardFound = false,
        .told = {"PCI device 0000:03:00.0 BAR 0: base 0x80 is refused"}};
    // Both settings are wrong. The one for the ports is reported, and portsOpen is false, unlike
    // in the row with the same base and no KIVLIB_PORTS.
    QTest::newRow("refused base with a bad KIVLIB_PORTS")
        << RealCardCase{.card = "0x60",
                        .ports = "iopl",
                        .portsOpen = false,
                        .cardFound = false,
                        .told = {"KIVLIB_PORTS=iopl is not understood"}};

    // ---- port access cannot be taken
    QTest::newRow("KIVLIB_PORTS not understood") << RealCardCase{
        .card = "0x300",
        .ports = "iopl",
        .portsOpen = false,
        .cardFound = false,
        .told = {"KIVLIB_PORTS=iopl is not understood; valid forms: ioperm, devport"}};
    // Both ways are tried, in this order, and both failures are told. The open fails with ENOENT
    // because the machine has no port device.
    QTest::newRow("this machine: no ioperm, no /dev/port") << RealCardCase{
        .card = "0x300",
        .machine = MachineState{.iopermErrno = ENOSYS},
        .portsOpen = false,
        .cardFound = false,
        .calls = {"ioperm 0x300 8 1", devOpen},
        .told = {"KIVLIB_CARD=0x300: cannot reach the ports 0x300-0x307 of the card at "
                 "0x300",
                 "ioperm is not in this kernel (ENOSYS)",
                 "{port} (No such file or directory, "
                 "ENOENT)",
                 "CONFIG_DEVPORT"}};
    // /dev/port is there, but a way the user named is not swapped for another. The message
    // suggests the other way instead.
    QTest::newRow("ioperm asked for, kernel lacks it")
        << RealCardCase{.card = "0x300",
                        .ports = "ioperm",
                        .machine = MachineState{.iopermErrno = ENOSYS, .devPort = true},
                        .portsOpen = false,
                        .cardFound = false,
                        .calls = {"ioperm 0x300 8 1"},
                        .told = {"ioperm(0x300, 8, 1) failed (Function not implemented, ENOSYS)",
                                 "use KIVLIB_PORTS=devport"}};
    // Unlike ENOSYS, EPERM does not lead on to /dev/port, although the file exists. The user is
    // told how to give the program the capability.
    QTest::newRow("EPERM without the capability: no fall back") << RealCardCase{
        .card = "0x300",
        .machine = MachineState{.iopermErrno = EPERM, .rawIo = false, .devPort = true},
        .portsOpen = false,
        .cardFound = false,
        .calls = {"ioperm 0x300 8 1"},
        .told = {"(Operation not permitted, EPERM)", "does not hold CAP_SYS_RAWIO", setcap}};
    // The kernel puts brackets around the mode in force, here integrity. The capability is held in
    // this row, so it cannot be the cause of the EPERM.
    QTest::newRow("EPERM with the capability: lockdown")
        << RealCardCase{.card = "0x300",
                        .machine = MachineState{.iopermErrno = EPERM,
                                                .lockdown = "none [integrity] confidentiality\n"},
                        .portsOpen = false,
                        .cardFound = false,
                        .calls = {"ioperm 0x300 8 1"},
                        .told = {"kernel lockdown is in force (integrity in", "Secure Boot"}};
    // With the brackets around none, lockdown is ruled out and the message points to other
    // security modules.
    QTest::newRow("EPERM with the capability, no lockdown")
        << RealCardCase{.card = "0x300",
                        .machine = MachineState{.iopermErrno = EPERM,
                                                .lockdown = "[none] integrity confidentiality\n"},
                        .portsOpen = false,
                        .cardFound = false,
                        .calls = {"ioperm 0x300 8 1"},
                        .told = {"lockdown is not the cause", "says none", "SELinux, AppArmor"}};
    // There is no lockdown file here, so the message has to say that it cannot be read instead of
    // ruling lockdown in or out.
    QTest::newRow("EPERM with the capability, lockdown unknown")
        << RealCardCase{.card = "0x300",
                        .machine = MachineState{.iopermErrno = EPERM},
                        .portsOpen = false,
                        .cardFound = false,
                        .calls = {"ioperm 0x300 8 1"},
                        .told = {"lockdown", "cannot be read"}};
    // ioperm has not been tried in this row, so the advice may point to it. After an ENOSYS it may
    // not, which the test checks below.
    QTest::newRow("/dev/port missing")
        << RealCardCase{.card = "0x300",
                        .ports = "devport",
                        .machine = MachineState{.openErrno = ENOENT},
                        .portsOpen = false,
                        .cardFound = false,
                        .calls = {devOpen},
                        .told = {"cannot open {port} (No such file or directory, ENOENT)",
                                 "CONFIG_DEVPORT", "use ioperm instead"}};
    // EACCES is put down to the file's mode, so the message shows owner, group and mode. EPERM, in
    // the next row, is put down to the capability instead.
    QTest::newRow("/dev/port mode")
        << RealCardCase{.card = "0x300",
                        .ports = "devport",
                        .machine = MachineState{.openErrno = EACCES},
                        .portsOpen = false,
                        .cardFound = false,
                        .calls = {devOpen},
                        .told = {"(Permission denied, EACCES)", "crw-r----- root:kmem",
                                 "use ioperm with the capability instead"}};
    QTest::newRow("/dev/port without the capability")
        << RealCardCase{.card = "0x300",
                        .ports = "devport",
                        .machine = MachineState{.openErrno = EPERM, .rawIo = false},
                        .portsOpen = false,
                        .cardFound = false,
                        .calls = {devOpen},
                        .told = {setcap}};
    // Both ways have failed, so the advice is to run as root and not to go back to ioperm.
    QTest::newRow("fallback finds /dev/port closed")
        << RealCardCase{.card = "0x300",
                        .machine = MachineState{.iopermErrno = ENOSYS, .openErrno = EACCES},
                        .portsOpen = false,
                        .cardFound = false,
                        .calls = {"ioperm 0x300 8 1", devOpen},
                        .told = {"ioperm is not in this kernel (ENOSYS)",
                                 "crw-r----- root:kmem); run the program as root"}};
}

void RealCardAccessTest::outcomes() {
    QFETCH(RealCardCase, row);
    // A structured binding goes by position: the nine names have to match the fields of
    // RealCardCase in number and order.
    const auto& [card, ports, machine, portsOpen, cardFound, base, calls, told, warned] = row;

    FakeMachine fake;
    // An ordinary user's card has to be on this list, so it holds the cards that the rows open.
    // "768" is covered by the 0x300 entry, which shows that addresses and not spellings are
    // compared.
    fake.ListCards("0x300\n0x301\npci:0000:03:00.0\n");
    fake.iopermErrno = machine.iopermErrno;
    fake.openErrno = machine.openErrno;
    fake.rawIo = machine.rawIo;
    if (!machine.lockdown.isEmpty()) {
        fake.WriteLockdown(machine.lockdown.toLatin1().constData());
    }
    if (machine.devPort) {
        fake.MakeDevPort();
    }
    if (!machine.pciResource.isEmpty()) {
        QVERIFY(MakePciDevice(fake.dir.filePath("devices"), kSlot, machine.pciResource,
                              machine.driver, machine.pciConfig));
    }
    CardHost host = fake.Host();
    const QString portPath = QString::fromStdString(host.devPortPath);
    PortSettings settings{card.toStdString(),
                          ports == "-" ? std::nullopt : std::optional(ports.toStdString()),
                          std::nullopt};

    // Started before the library is opened, since warnings and failures are printed while it
    // opens.
    StderrCapture err;
    OpenPortLibraryFromSettings(settings, host);
    std::vector<std::string> expectedCalls;
    for (const QString& call : calls) {
        expectedCalls.push_back(QString(call).replace("{port}", portPath).toStdString());
    }
    // Compared before OpenCard is called, so the port calls have to come from opening the library
    // with its settings and not from the first use of the card.
    QCOMPARE(FakeMachine::PortCalls(fake.calls), expectedCalls);

    // What start-up gets from the port library.
    const CardOpening opened = OpenCard();
    QCOMPARE(opened.portsOpen, portsOpen);
    QCOMPARE(opened.cardFound, cardFound);
    QCOMPARE(opened.facts.base, base);
    const QString message = QString::fromStdString(opened.message);
    for (const QString& part : told) {
        QVERIFY2(message.contains(QString(part).replace("{port}", portPath)), qPrintable(message));
    }
    // Advice never points back to a way that has just failed.
    if (message.contains("ioperm is not in this kernel")) {
        QVERIFY2(!message.contains("use ioperm"), qPrintable(message));
    }
    const QString stderrText = QString::fromStdString(err.Text());
    if (!warned.isEmpty()) {
        QVERIFY2(stderrText.contains(warned), qPrintable(stderrText));
    }
    if (!cardFound) {
        // The reason the card operations are given is the same text that the user saw on standard
        // error.
        QVERIFY2(stderrText.contains(message), qPrintable(stderrText));
        // Whatever start-up's base is, the card operations reach nothing.
        const size_t before = fake.calls.size();
        // The base is 0 here. The record keeps its length after two writing operations and a read,
        // so none of them got as far as a port.
        SetDirection(opened.facts.base, true);
        WriteChannelWord(opened.facts.base, Channel::One, 0xFFFFFF);
        ReadChannelWord(opened.facts.base, Channel::Two);
        QCOMPARE(fake.calls.size(), before);
    }
    // The installed port library outlives this function, while the fake it calls into does not, so
    // it is taken out before the fake goes.
    ResetPortLibrary();
}

void RealCardAccessTest::iopermCardReachesOnlyItsPorts() {
    FakeMachine fake;
    // Port values for channel two, lowest byte first: 0x01, 0x02 and 0x03 at 0x304 to 0x306 read
    // back as 0x030201.
    fake.portValues = {{0x304, 0x01}, {0x305, 0x02}, {0x306, 0x03}};
    CardHost host = fake.Host();
    OpenPortLibraryFromSettings({"0x300", "ioperm", std::nullopt}, host);
    int32_t base = 0;
    QVERIFY(OpenKivPort() != 0);
    QVERIFY(GetDevicePortAddress(kCardDeviceSelector, base) != 0);
    SetDirection(base, true);
    // Three bytes go to 0x300, 0x301 and 0x302, lowest first: 0xa5, 0x0 and 0x0. The zero bytes
    // are written as well.
    WriteChannelWord(base, Channel::One, 0x0000A5);
    QCOMPARE(ReadChannelWord(base, Channel::Two), 0x030201);
    {
        StderrCapture err;
        // 0x308 is the first port past the card's last one, 0x2FF the last before its first, and
        // 0x80 belongs to the PC. None of the three may show up in the list below, which ends with
        // the read of 0x306.
        outportb(0x308, 0xFF);
        outportb(0x80, 0xFF);
        inportb(0x2FF);
    }
    QCOMPARE(FakeMachine::PortCalls(fake.calls),
             (std::vector<std::string>{"ioperm 0x300 8 1", "outb 0x303 0x80", "outb 0x307 0x9b",
                                       "outb 0x300 0xa5", "outb 0x301 0x0", "outb 0x302 0x0",
                                       "inb 0x304", "inb 0x305", "inb 0x306"}));
    ResetPortLibrary();
}

// The backend is handed offsets from the card's base (the port library has kept to the card's
// ports before), and reaches each as its own port.
void RealCardAccessTest::iopermBackendReachesItsOffsets() {
    FakeMachine fake;
    CardHost host = fake.Host();
    // The result tests true on failure, so the negation means that permission was granted. It has
    // to come before the backend is used.
    QVERIFY(!TakeIopermPermission(host.calls, 0x300));
    IopermPorts ports(host.calls, 0x300);
    // Removes the ioperm call just recorded, so that the comparison holds the two port accesses
    // alone.
    fake.calls.clear();
    fake.portValues[0x307] = 0x5A;
    // Offset 3 is port 0x303, and offset 7 is port 0x307, the last of the card's eight.
    ports.Out(3, 0x80);
    QCOMPARE(ports.In(7), uint8_t{0x5A});
    QCOMPARE(fake.calls, (std::vector<std::string>{"outb 0x303 0x80", "inb 0x307"}));
}

// An operation called before any port library was installed reads no setting and takes no port
// permission: that is the program's privileged first step alone.
void RealCardAccessTest::realCardIsNotOpenedLate() {
    // An earlier test may have left a port library installed, and OpenCard would then answer from
    // that one.
    ResetPortLibrary();
    const QByteArray saved = qgetenv("KIVLIB_CARD");
    // Kept apart from the value because qgetenv gives the same empty result for an unset variable
    // and an empty one, and the end of the test has to restore the right state.
    const bool wasSet = qEnvironmentVariableIsSet("KIVLIB_CARD");
    // A real card that would resolve, so a late opening that did read the setting would be
    // noticed.
    qputenv("KIVLIB_CARD", "0x300");
    StderrCapture err;
    const CardOpening opened = OpenCard();
    QVERIFY(!opened.portsOpen);
    // The message names the function that has to run first, which tells a developer what was left
    // out.
    QVERIFY2(QString::fromStdString(opened.message).contains("PrepareProcessForCard"),
             opened.message.c_str());
    // Leaves no port library behind for the tests that follow.
    ResetPortLibrary();
    if (wasSet) {
        qputenv("KIVLIB_CARD", saved);
    } else {
        qunsetenv("KIVLIB_CARD");
    }
}

void RealCardAccessTest::portsHeldByADriver_data() {
    QTest::addColumn<QString>("card");
    QTest::addColumn<QByteArray>("ioports");
    QTest::addColumn<QByteArray>("comedi");  // /proc/comedi; empty: none
    QTest::addColumn<QString>("refusal");    // empty: the card is reached
    // As Debian's kernel shows it after comedi_config /dev/comedi0 8255 0x300,0x304.
    const QByteArray attached =
        "0000-0cf7 : PCI Bus 0000:00\n"
        "  0000-001f : dma1\n"
        "  01f0-01f7 : 0000:00:01.1\n"
        "    01f0-01f7 : ata_piix\n"
        "  0300-0303 : 8255\n"
        "  0304-0307 : 8255\n"
        "0cf8-0cff : PCI conf1\n"
        "0d00-ffff : PCI Bus 0000:00\n"
        "  c000-c0ff : 0000:00:04.0\n";
    // The leading 0 is the device's number, which gives the node /dev/comedi0 in the advice.
    const QByteArray comedi = "comedi version 0.7.76\nformat string: ...\n 0: 8255  8255  2\n";
    const QString fight =
        " ("
        "{dir}/ioports); raw port access would fight it over them";
    // The card's ports 0x300 to 0x307 meet both 8255 ranges, and the message names the first of
    // them.
    QTest::newRow("the 8255 driver, attached through Comedi")
        << "0x300" << attached << comedi
        << "KIVLIB_CARD=0x300: ports 0x300-0x303 are held by the kernel's driver 8255" + fight +
               ". The card is attached to Comedi's 8255 driver: reach it through that driver "
               "with KIVLIB_CARD=comedi:/dev/comedi0";
    // The card would take 0x2fc to 0x303, so it shares the last four ports with the driver. With
    // no Comedi list to read, the node is unknown and the advice says comediN.
    QTest::newRow("overlapping its first ports")
        << "0x2fc" << attached << QByteArray()
        << "KIVLIB_CARD=0x2fc: ports 0x300-0x303 are held by the kernel's driver 8255" + fight +
               ". The card is attached to Comedi's 8255 driver: reach it through that driver "
               "with KIVLIB_CARD=comedi:/dev/comediN (the node comedi_config attached it to; "
               "{dir}/proc-comedi lists them)";
    // The slot's line and the driver's line cover the same ports, and the message names the
    // driver. As this is not the 8255 driver, the advice is to check the address and not to go
    // through Comedi.
    QTest::newRow("a disk controller")
        << "0x1f0" << attached << comedi
        << "KIVLIB_CARD=0x1f0: ports 0x1f0-0x1f7 are held by the kernel's driver ata_piix" + fight +
               "; check that KIVLIB_CARD names the card's own ports";
    // This range stands at the outermost level, so a holder is not recognized by its indentation.
    QTest::newRow("the PCI configuration ports")
        << "0xcf8" << attached << comedi
        << "ports 0xcf8-0xcff are held by the kernel's driver PCI conf1";
    // The check's two edges: a range ending at the card's base, and one starting at its last
    // port.
    QTest::newRow("a range ending at the base")
        << "0x300" << QByteArray("  02f8-0300 : parport0\n") << QByteArray()
        << "KIVLIB_CARD=0x300: ports 0x300-0x300 are held by the kernel's driver parport0" + fight;
    QTest::newRow("a range starting at base+7")
        << "0x300" << QByteArray("  0307-030a : parport0\n") << QByteArray()
        << "KIVLIB_CARD=0x300: ports 0x307-0x307 are held by the kernel's driver parport0" + fight;
    // Ends at 0x2ff, one port short of the card, so nothing is shared and the card is reached.
    QTest::newRow("a range ending just below the base")
        << "0x300" << QByteArray("  02f8-02ff : parport0\n") << QByteArray() << "";
    // The driver's name is printed to the user too, so its escape byte is written out as it is for
    // a setting.
    QTest::newRow("a driver's name with a terminal's escape")
        << "0x300" << QByteArray("  0300-0303 : evil\x1b[2J\n") << QByteArray()
        << "ports 0x300-0x303 are held by the kernel's driver evil\\x1b[2J" + fight;
    // The 8255's last port is 0x307. 0x308 lies in the PCI bus window alone, which does not hold
    // the ports.
    QTest::newRow("free ports, inside a bus window") << "0x308" << attached << comedi << "";
    // The ports belong to PCI device 0000:00:04.0, but no driver is listed inside its range, so
    // raw access is allowed.
    QTest::newRow("a PCI device's own range, no driver") << "0xc000" << attached << comedi << "";
    // A process without CAP_SYS_ADMIN sees no addresses: it goes by what it can read (more in
    // portsHeldUnseen).
    QTest::newRow("addresses hidden")
        << "0x300"
        << QByteArray("0000-0000 : PCI Bus 0000:00\n  0000-0000 : 8255\n  0000-0000 : 8255\n")
        << comedi << "KIVLIB_CARD=0x300: the kernel's 8255 driver holds ports this user cannot see";
    // Hidden addresses alone are not enough to refuse: without an 8255 in the list the card is
    // reached.
    QTest::newRow("addresses hidden, no 8255 among them")
        << "0x300" << QByteArray("0000-0000 : PCI Bus 0000:00\n  0000-0000 : dma1\n") << comedi
        << "";
    // Without a list there is nothing to compare with, and the card is reached even though Comedi
    // has a device.
    QTest::newRow("no list") << "0x300" << QByteArray() << comedi << "";
}

// Raw access never reaches ports that one of the kernel's drivers holds.
void RealCardAccessTest::portsHeldByADriver() {
    QFETCH(QString, card);
    QFETCH(QByteArray, ioports);
    QFETCH(QByteArray, comedi);
    QFETCH(QString, refusal);
    FakeMachine fake;
    // As root the row needs no card list, so the contents of ioports and of the Comedi list decide
    // the outcome.
    fake.uid = fake.euid = 0;
    fake.rawIo = true;
    if (!ioports.isEmpty()) {
        fake.WriteFile("ioports", ioports.toStdString());
    }
    if (!comedi.isEmpty()) {
        fake.WriteFile("proc-comedi", comedi.toStdString());
    }
    CardHost host = fake.Host();
    StderrCapture err;
    // Returns the access instead of installing it as the port library, so there is nothing to
    // reset afterwards.
    CardAccess access = PrepareCardAccess({card.toStdString(), "ioperm", std::nullopt}, host);
    if (refusal.isEmpty()) {
        QVERIFY2(access.portsOpen() && access.cardFound(), access.message.c_str());
        return;
    }
    // A held port counts as a card that was not found, not as a failure of port access.
    QVERIFY(access.portsOpen());
    QVERIFY(!access.cardFound());  // "Get card address Error"
    // The temporary folder's name changes with each run, so it is turned back into the {dir} of
    // the table.
    QVERIFY2(
        QString::fromStdString(access.message).replace(fake.dir.path(), "{dir}").contains(refusal),
        access.message.c_str());
    for (const auto& call : fake.calls) {  // no lock, no port permission
        QVERIFY2(call.rfind("lock: ", 0) != 0 && call.rfind("ioperm", 0) != 0, call.c_str());
    }
}

void RealCardAccessTest::factsOfTheCard_data() {
    QTest::addColumn<RawCardFacts>("card");
    QTest::newRow("ioperm") << RawCardFacts{.setting = "0x300", .base = 0x300, .reached = "ioperm"};
    // The facts have to keep "768" as the setting while giving the base as 0x300.
    QTest::newRow("/dev/port, named in decimal")
        << RawCardFacts{.setting = "768", .ports = "devport", .base = 0x300, .reached = "{port}"};
    // The setting holds no address; the base comes from the start of the device's I/O BAR.
    QTest::newRow("PCI card") << RawCardFacts{
        .setting = "pci:0000:03:00.0", .pciDevice = true, .base = 0xE010, .reached = "ioperm"};
}

// The facts of a raw card, as the window, the diagnosis and the bench's records get them: how
// it was named, where it is and how its ports are reached, and a PCI card's identity.
void RealCardAccessTest::factsOfTheCard() {
    QFETCH(RawCardFacts, card);
    FakeMachine fake;
    fake.rawIo = true;
    fake.uid = fake.euid = 0;
    // Made for every row, so the rows without "devport" also show that ioperm is chosen while
    // /dev/port is there.
    fake.MakeDevPort();
    if (card.pciDevice) {
        const QString devices = fake.dir.filePath("devices");
        QVERIFY(MakePciDevice(devices, kSlot, ResourceFile({{0xE010, 0xE01F, kIoBarFlags}})));
        // Each ID is a file of its own, as in sysfs, with hexadecimal text and a newline. Only the
        // first entry spells out std::pair; the others take their type from it.
        for (const auto& [file, id] : {std::pair{"vendor", "0x1b36"},
                                       {"device", "0x0002"},
                                       {"subsystem_vendor", "0x1af4"},
                                       {"subsystem_device", "0x1100"}}) {
            QVERIFY(WriteFile(devices + "/" + kSlot + "/" + file, QByteArray(id) + "\n"));
        }
    }
    CardHost host = fake.Host();
    StderrCapture err;
    OpenPortLibraryFromSettings(
        {card.setting.toStdString(),
         card.ports == "-" ? std::nullopt : std::optional(card.ports.toStdString()), std::nullopt},
        host);
    const CardOpening opened = OpenCard();
    QVERIFY2(opened.cardFound, opened.message.c_str());
    const CardFacts& facts = opened.facts;
    QCOMPARE(facts.kind, CardKind::RawPorts);
    QCOMPARE(QString::fromStdString(facts.setting), card.setting);
    // The card was named by a setting, so it must not be reported as one that the program found by
    // itself.
    QVERIFY(!facts.foundByItself);
    QCOMPARE(facts.base, card.base);
    QCOMPARE(QString::fromStdString(facts.ports),
             QString(card.reached).replace("{port}", QString::fromStdString(host.devPortPath)));
    // A raw card is reached without Comedi, so there is no node to give.
    QCOMPARE(facts.comediNode, std::string());
    if (card.pciDevice) {
        // Slot and IDs are filled in only for a card named by its PCI slot. The four numbers are
        // in the order vendor, device, subsystem vendor, subsystem device.
        QCOMPARE(facts.pciSlot, std::string(kSlot));
        QCOMPARE(facts.pciIds, std::optional(PciIds{0x1b36, 0x0002, 0x1af4, 0x1100}));
    } else {
        // For a card named by its address the IDs are absent altogether, not four zeros.
        QCOMPARE(facts.pciSlot, std::string());
        QCOMPARE(facts.pciIds, std::optional<PciIds>());
    }
}

void RealCardAccessTest::portsHeldUnseen_data() {
    QTest::addColumn<QString>("card");
    QTest::addColumn<QByteArray>("comedi");  // the device lines of /proc/comedi
    QTest::addColumn<QByteArray>("record");  // dio-loopback-attach's record; empty: none
    QTest::addColumn<QString>("refusal");    // empty: the card is reached
    // Device lines alone; the test puts the version line in front of them. "two" adds device 1 to
    // the same text.
    const QByteArray one = " 0: 8255                 8255                    2\n";
    const QByteArray two = one + " 1: 8255                 8255                    2\n";
    const QString comedi0 = "KIVLIB_CARD=comedi:/dev/comedi0";
    // The refusal where a Comedi device has no record of its ports. It has to name the device, say
    // why the ports are unknown and give the setting to use instead.
    const QString unseen =
        "the kernel's 8255 driver holds ports this user cannot see ({dir}/ioports shows their "
        "addresses to root alone) for the Comedi device /dev/comedi0 ({dir}/proc-comedi), which "
        "dio-loopback-attach did not attach, so they may be this card's and raw port access "
        "could fight the driver over them. Reach the card through that driver with " +
        comedi0;
    // No record says where the device is, so it might be at the card's address.
    QTest::newRow("attached by hand") << "0x300" << one << QByteArray() << unseen;
    // The same refusal for a different base: while the driver's ports are unknown, changing the
    // address does not help.
    QTest::newRow("attached by hand, another base") << "0x310" << one << QByteArray() << unseen;
    // With two unexplained devices the message turns to the plural and names both nodes.
    QTest::newRow("attached by hand, two")
        << "0x310" << two << QByteArray()
        << "for the Comedi devices /dev/comedi0, /dev/comedi1 ({dir}/proc-comedi)";
    // The record gives the base 0x300, and the two chips at 0x300 and 0x304 take four ports each,
    // so 0x300 to 0x307 are known to be the driver's.
    QTest::newRow("attached by dio-loopback-attach")
        << "0x300" << one << QByteArray("0x300 /dev/comedi0\n")
        << "ports 0x300-0x307 are the kernel's 8255 driver's: dio-loopback-attach attached the "
           "card at 0x300,0x304 to /dev/comedi0 ({dir}/run/attached), and raw port access would "
           "fight the driver over them. Reach it through that driver with " +
               comedi0;
    // The card would take 0x2fc to 0x303. Compared with the recorded 0x300 to 0x307, the shared
    // part is 0x300 to 0x303.
    QTest::newRow("overlapping a card attached there")
        << "0x2fc" << one << QByteArray("0x300 /dev/comedi0\n")
        << "ports 0x300-0x303 are the kernel's 8255 driver's";
    // 0x308 comes right after the recorded card's last port. The one Comedi device is accounted
    // for by the record, so nothing unknown is left and the card is reached.
    QTest::newRow("beside a card attached there")
        << "0x308" << one << QByteArray("0x300 /dev/comedi0\n") << "";
    // The record explains /dev/comedi0 and leaves /dev/comedi1 open, so only the second is named
    // in the refusal.
    QTest::newRow("beside one attached there, and one by hand")
        << "0x310" << two << QByteArray("0x300 /dev/comedi0\n")
        << "for the Comedi device /dev/comedi1 ({dir}/proc-comedi), which dio-loopback-attach "
           "did not attach";
    // The record covers these very ports, but Comedi no longer has the device, so the record does
    // not count.
    QTest::newRow("a record of a device detached since")
        << "0x300" << QByteArray() << QByteArray("0x300 /dev/comedi0\n") << "";
    QTest::newRow("no Comedi device") << "0x300" << QByteArray() << QByteArray() << "";
}

// A holder of CAP_SYS_RAWIO sees no addresses in /proc/ioports, but knows where the cards that
// dio-loopback-attach attached are, and that a device attached by hand may be anywhere.
void RealCardAccessTest::portsHeldUnseen() {
    QFETCH(QString, card);
    QFETCH(QByteArray, comedi);
    QFETCH(QByteArray, record);
    QFETCH(QString, refusal);
    FakeMachine fake;
    fake.rawIo = true;
    fake.otherFileOwner = 0;  // the record is root's
    // The test runs as the fake's ordinary user, who needs the card to be listed. Listing the
    // row's own card keeps the list from being the reason for a refusal.
    fake.ListCards(card.toStdString() + "\n");
    // As a process without CAP_SYS_ADMIN reads it after comedi_config.
    fake.WriteFile(
        "ioports",
        "0000-0000 : PCI Bus 0000:00\n  0000-0000 : dma1\n" +
            std::string(comedi.isEmpty() ? "" : "  0000-0000 : 8255\n  0000-0000 : 8255\n"));
    // The version line is there in every row, so "no Comedi device" means a list without device
    // lines and not an absent file.
    fake.WriteFile("proc-comedi", "comedi version 0.7.76\n" + comedi.toStdString());
    if (!record.isEmpty()) {
        // The record lies in a folder of its own, which has to exist before the file can be
        // written.
        QVERIFY(QDir().mkpath(QString::fromStdString(fake.Path("run"))));
        fake.WriteFile("run/attached", record.toStdString());
    }
    CardHost host = fake.Host();
    StderrCapture err;
    CardAccess access = PrepareCardAccess({card.toStdString(), "ioperm", std::nullopt}, host);
    if (refusal.isEmpty()) {
        QVERIFY2(access.portsOpen() && access.cardFound(), access.message.c_str());
        return;
    }
    QVERIFY(!access.cardFound());
    const QString message =
        QString::fromStdString(access.message).replace(fake.dir.path(), "{dir}");
    // The message has to open with the setting as the user gave it, so that the reason is tied to
    // what they can change.
    QVERIFY2(message.startsWith("KIVLIB_CARD=" + card + ": ") && message.contains(refusal),
             qPrintable(message));
    // Refusing must come before the ports are touched, not after a first attempt.
    QVERIFY(!fake.Reached());
}

// The class with Q_OBJECT is defined in this .cpp file, so the generated .moc file has to be
// included below, where the class is already known.
QTEST_GUILESS_MAIN(RealCardAccessTest)
#include "tst_real_card_access.moc"
