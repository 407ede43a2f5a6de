// A real card from KIVLIB_CARD and KIVLIB_PORTS to the port library's answers, on a replaced
// machine: which system calls are made, in which order, and what the user is told. The card is
// resolved first, without privilege; the way to its ports is taken only for a resolved card.
#include <QTest>

#include "card/card_access.h"
#include "card/card_io.h"
#include "card/linux/ioperm_ports.h"
#include "card/linux/real_card.h"
#include "card/port_library.h"
#include "tests/child_exit.h"
#include "tests/fake_machine.h"
#include "tests/stderr_capture.h"
#include "tests/sysfs_fixture.h"

namespace {

constexpr const char* kSlot = "0000:03:00.0";

// The machine a row of the table runs on.
struct MachineState {
    int iopermErrno = 0;
    int openErrno = 0;
    bool rawIo = true;
    QString lockdown{};  // empty: no lockdown file
    bool devPort = false;
    QByteArray pciResource{};  // empty: no PCI device
    QString driver{};
    QByteArray pciConfig{};
};

}  // namespace

Q_DECLARE_METATYPE(MachineState)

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
};

void RealCardAccessTest::outcomes_data() {
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("ports");  // "-": unset
    QTest::addColumn<MachineState>("machine");
    QTest::addColumn<bool>("portsOpen");
    QTest::addColumn<bool>("cardFound");
    QTest::addColumn<int>("base");
    QTest::addColumn<QStringList>("calls");  // {port} stands for the /dev/port path
    QTest::addColumn<QStringList>("told");   // all of these are in the message
    QTest::addColumn<QString>("warned");     // on standard error, before any failure

    const QString devOpen = "open {port} cloexec rdwr";
    const QString setcap = "sudo setcap cap_sys_rawio+ep /usr/local/bin/dio-loopback";

    // ---- port access taken
    QTest::newRow("ioperm granted")
        << "0x300"
        << "-" << MachineState{} << true << true << 0x300 << QStringList{"ioperm 0x300 8 1"}
        << QStringList{"card at 0x300, ports reached through ioperm"} << "";
    QTest::newRow("decimal base") << "768"
                                  << "ioperm" << MachineState{} << true << true << 0x300
                                  << QStringList{"ioperm 0x300 8 1"} << QStringList{"0x300"} << "";
    QTest::newRow("off a boundary: allowed, with a warning")
        << "0x301"
        << "-" << MachineState{} << true << true << 0x301 << QStringList{"ioperm 0x301 8 1"}
        << QStringList{"warning: base 0x301 is not on an 8-port boundary"}
        << "warning: KIVLIB_CARD=0x301: base 0x301 is not on an 8-port boundary";
    QTest::newRow("ENOSYS falls back to /dev/port")
        << "0x300"
        << "-" << MachineState{.iopermErrno = ENOSYS, .devPort = true} << true << true << 0x300
        << QStringList{"ioperm 0x300 8 1", devOpen} << QStringList{"reached through {port}"} << "";
    QTest::newRow("devport asked for")
        << "0x300"
        << "devport" << MachineState{.devPort = true} << true << true << 0x300
        << QStringList{devOpen} << QStringList{"reached through {port}"} << "";
    QTest::newRow("PCI card")
        << "pci:0000:03:00.0"
        << "-"
        << MachineState{.pciResource = ResourceFile({{0xF7D00000, 0xF7D0007F, kMemBarFlags},
                                      kUnusedBar,
                                      {0xE010, 0xE01F, kIoBarFlags}})}
        << true << true << 0xE010 << QStringList{"ioperm 0xe010 8 1"}
        << QStringList{"PCI card 0000:03:00.0 at 0xe010 (BAR 2, 16 ports), ports reached "
                       "through ioperm"}
        << "";
    QTest::newRow("PCI card not answering I/O cycles")
        << "pci:0000:03:00.0"
        << "-"
        << MachineState{.pciResource = ResourceFile({{0xE000, 0xE007, kIoBarFlags}}),
                        .pciConfig = ConfigSpace(0x0000)}
        << true << true << 0xE000 << QStringList{"ioperm 0xe000 8 1"}
        << QStringList{"I/O decoding is off",
                       "echo 1 | sudo tee /sys/bus/pci/devices/0000:03:00.0/enable"}
        << "does not answer I/O cycles yet";

    // ---- the card cannot be resolved: nothing is asked of the kernel
    QTest::newRow("refused base") << "0x60"
                                  << "-" << MachineState{} << true << false << 0 << QStringList{}
                                  << QStringList{"KIVLIB_CARD=0x60: base 0x60 is refused",
                                                 "belong to the PC itself"}
                                  << "";
    QTest::newRow("base past the last port")
        << "0xfffc"
        << "-" << MachineState{} << true << false << 0 << QStringList{}
        << QStringList{"at most 0xfff8"} << "";
    QTest::newRow("junk") << "card7"
                          << "-" << MachineState{} << true << false << 0 << QStringList{}
                          << QStringList{"KIVLIB_CARD=card7: not a card address", "valid forms"}
                          << "";
    QTest::newRow("junk with a terminal escape")
        << "0x300\x1b[2J"
        << "-" << MachineState{} << true << false << 0 << QStringList{}
        << QStringList{"KIVLIB_CARD=0x300\\x1b[2J: not a card address"} << "";
    QTest::newRow("no such PCI device")
        << "pci:0000:03:00.0"
        << "-" << MachineState{} << true << false << 0 << QStringList{}
        << QStringList{"there is no PCI device 0000:03:00.0", "lspci -D"} << "";
    QTest::newRow("PCI card with a bound driver: refused")
        << "pci:0000:03:00.0"
        << "-"
        << MachineState{.pciResource = ResourceFile({{0xE000, 0xE007, kIoBarFlags}}),
                        .driver = "parport_pc"}
        << true << false << 0 << QStringList{}
        << QStringList{"KIVLIB_CARD=pci:0000:03:00.0: the kernel driver parport_pc is bound to "
                       "PCI device 0000:03:00.0 and owns its ports, so they are not touched",
                       "echo 0000:03:00.0 | sudo tee /sys/bus/pci/drivers/parport_pc/unbind"}
        << "";
    QTest::newRow("PCI card with a bound driver: not opened through /dev/port either")
        << "pci:0000:03:00.0"
        << "devport"
        << MachineState{.devPort = true,
                        .pciResource = ResourceFile({{0xE000, 0xE007, kIoBarFlags}}),
                        .driver = "virtio-pci"}
        << true << false << 0 << QStringList{}
        << QStringList{"the kernel driver virtio-pci is bound", "/drivers/virtio-pci/unbind"} << "";
    QTest::newRow("PCI device without an I/O BAR, driver bound")
        << "pci:0000:03:00.0"
        << "-"
        << MachineState{.pciResource = ResourceFile({{0xF7D00000, 0xF7D00FFF, kMemBarFlags}}),
                        .driver = "snd_hda_intel"}
        << true << false << 0 << QStringList{}
        << QStringList{"has no I/O BAR", "the kernel driver snd_hda_intel is bound"} << "";
    QTest::newRow("PCI BAR below 0x100")
        << "pci:0000:03:00.0"
        << "-" << MachineState{.pciResource = ResourceFile({{0x80, 0x87, kIoBarFlags}})} << true
        << false << 0 << QStringList{}
        << QStringList{"PCI device 0000:03:00.0 BAR 0: base 0x80 is refused"} << "";
    QTest::newRow("refused base with a bad KIVLIB_PORTS")
        << "0x60"
        << "iopl" << MachineState{} << false << false << 0 << QStringList{}
        << QStringList{"KIVLIB_PORTS=iopl is not understood"} << "";

    // ---- port access cannot be taken
    QTest::newRow("KIVLIB_PORTS not understood")
        << "0x300"
        << "iopl" << MachineState{} << false << false << 0 << QStringList{}
        << QStringList{"KIVLIB_PORTS=iopl is not understood; valid forms: ioperm, devport"} << "";
    QTest::newRow("this machine: no ioperm, no /dev/port")
        << "0x300"
        << "-" << MachineState{.iopermErrno = ENOSYS} << false << false << 0
        << QStringList{"ioperm 0x300 8 1", devOpen}
        << QStringList{"KIVLIB_CARD=0x300: cannot reach the ports 0x300-0x307 of the card at "
                       "0x300",
                       "ioperm is not in this kernel (ENOSYS)", "{port} (No such file or directory, "
                                                                "ENOENT)",
                       "CONFIG_DEVPORT"}
        << "";
    QTest::newRow("ioperm asked for, kernel lacks it")
        << "0x300"
        << "ioperm" << MachineState{.iopermErrno = ENOSYS, .devPort = true} << false << false << 0
        << QStringList{"ioperm 0x300 8 1"}
        << QStringList{"ioperm(0x300, 8, 1) failed (Function not implemented, ENOSYS)",
                       "use KIVLIB_PORTS=devport"}
        << "";
    QTest::newRow("EPERM without the capability: no fall back")
        << "0x300"
        << "-" << MachineState{.iopermErrno = EPERM, .rawIo = false, .devPort = true} << false
        << false << 0 << QStringList{"ioperm 0x300 8 1"}
        << QStringList{"(Operation not permitted, EPERM)", "does not hold CAP_SYS_RAWIO", setcap}
        << "";
    QTest::newRow("EPERM with the capability: lockdown")
        << "0x300"
        << "-"
        << MachineState{.iopermErrno = EPERM, .lockdown = "none [integrity] confidentiality\n"}
        << false << false << 0 << QStringList{"ioperm 0x300 8 1"}
        << QStringList{"kernel lockdown is in force (integrity in", "Secure Boot"} << "";
    QTest::newRow("EPERM with the capability, no lockdown")
        << "0x300"
        << "-"
        << MachineState{.iopermErrno = EPERM, .lockdown = "[none] integrity confidentiality\n"}
        << false << false << 0 << QStringList{"ioperm 0x300 8 1"}
        << QStringList{"lockdown is not the cause", "says none", "SELinux, AppArmor"} << "";
    QTest::newRow("EPERM with the capability, lockdown unknown")
        << "0x300"
        << "-" << MachineState{.iopermErrno = EPERM} << false << false << 0
        << QStringList{"ioperm 0x300 8 1"} << QStringList{"lockdown", "cannot be read"} << "";
    QTest::newRow("/dev/port missing")
        << "0x300"
        << "devport" << MachineState{.openErrno = ENOENT} << false << false << 0
        << QStringList{devOpen}
        << QStringList{"cannot open {port} (No such file or directory, ENOENT)", "CONFIG_DEVPORT",
                       "use ioperm instead"}
        << "";
    QTest::newRow("/dev/port mode")
        << "0x300"
        << "devport" << MachineState{.openErrno = EACCES} << false << false << 0
        << QStringList{devOpen}
        << QStringList{"(Permission denied, EACCES)", "crw-r----- root:kmem",
                       "use ioperm with the capability instead"}
        << "";
    QTest::newRow("/dev/port without the capability")
        << "0x300"
        << "devport" << MachineState{.openErrno = EPERM, .rawIo = false} << false << false << 0
        << QStringList{devOpen} << QStringList{setcap} << "";
    QTest::newRow("fallback finds /dev/port closed")
        << "0x300"
        << "-" << MachineState{.iopermErrno = ENOSYS, .openErrno = EACCES} << false << false << 0
        << QStringList{"ioperm 0x300 8 1", devOpen}
        << QStringList{"ioperm is not in this kernel (ENOSYS)",
                       "crw-r----- root:kmem); run the program as root"}
        << "";
}

void RealCardAccessTest::outcomes() {
    QFETCH(QString, card);
    QFETCH(QString, ports);
    QFETCH(MachineState, machine);
    QFETCH(bool, portsOpen);
    QFETCH(bool, cardFound);
    QFETCH(int, base);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, told);
    QFETCH(QString, warned);

    FakeMachine fake;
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

    StderrCapture err;
    OpenPortLibraryFromSettings(settings, host);
    std::vector<std::string> expectedCalls;
    for (const QString& call : calls) {
        expectedCalls.push_back(QString(call).replace("{port}", portPath).toStdString());
    }
    QCOMPARE(FakeMachine::PortCalls(fake.calls), expectedCalls);

    // What start-up gets from the port library.
    int32_t cardBase = 0;
    QCOMPARE(OpenKivPort() != 0, portsOpen);
    if (portsOpen) {
        QCOMPARE(GetDevicePortAddress(kCardDeviceSelector, cardBase) != 0, cardFound);
    }
    QCOMPARE(cardBase, base);
    const QString message = QString::fromStdString(PortLibraryMessage());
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
        QVERIFY2(stderrText.contains(message), qPrintable(stderrText));
        // Whatever start-up's base is, the card operations reach nothing.
        const size_t before = fake.calls.size();
        SetDirection(cardBase, true);
        WriteChannelWord(cardBase, Channel::One, 0xFFFFFF);
        ReadChannelWord(cardBase, Channel::Two);
        QCOMPARE(fake.calls.size(), before);
    }
    ResetPortLibrary();
}

void RealCardAccessTest::iopermCardReachesOnlyItsPorts() {
    FakeMachine fake;
    fake.portValues = {{0x304, 0x01}, {0x305, 0x02}, {0x306, 0x03}};
    CardHost host = fake.Host();
    OpenPortLibraryFromSettings({"0x300", "ioperm", std::nullopt}, host);
    int32_t base = 0;
    QVERIFY(OpenKivPort() != 0);
    QVERIFY(GetDevicePortAddress(kCardDeviceSelector, base) != 0);
    SetDirection(base, true);
    WriteChannelWord(base, Channel::One, 0x0000A5);
    QCOMPARE(ReadChannelWord(base, Channel::Two), 0x030201);
    {
        StderrCapture err;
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
    QVERIFY(!TakeIopermPermission(host.calls, 0x300));
    IopermPorts ports(host.calls, 0x300);
    fake.calls.clear();
    fake.portValues[0x307] = 0x5A;
    ports.Out(3, 0x80);
    QCOMPARE(ports.In(7), uint8_t{0x5A});
    QCOMPARE(fake.calls, (std::vector<std::string>{"outb 0x303 0x80", "inb 0x307"}));
}

// An operation called before any port library was installed reads no setting and takes no port
// permission: that is the program's privileged first step alone.
void RealCardAccessTest::realCardIsNotOpenedLate() {
    ResetPortLibrary();
    const QByteArray saved = qgetenv("KIVLIB_CARD");
    const bool wasSet = qEnvironmentVariableIsSet("KIVLIB_CARD");
    qputenv("KIVLIB_CARD", "0x300");
    StderrCapture err;
    QCOMPARE(OpenKivPort(), int16_t{0});
    QVERIFY2(QString::fromStdString(PortLibraryMessage()).contains("PrepareProcessForCard"),
             PortLibraryMessage().c_str());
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
    const QByteArray comedi = "comedi version 0.7.76\nformat string: ...\n 0: 8255  8255  2\n";
    const QString fight =
        " ("
        "{dir}/ioports); raw port access would fight it over them";
    QTest::newRow("the 8255 driver, attached through Comedi")
        << "0x300" << attached << comedi
        << "KIVLIB_CARD=0x300: ports 0x300-0x303 are held by the kernel's driver 8255" + fight +
               ". The card is attached to Comedi's 8255 driver: reach it through that driver "
               "with KIVLIB_CARD=comedi:/dev/comedi0";
    QTest::newRow("overlapping its first ports")
        << "0x2fc" << attached << QByteArray()
        << "KIVLIB_CARD=0x2fc: ports 0x300-0x303 are held by the kernel's driver 8255" + fight +
               ". The card is attached to Comedi's 8255 driver: reach it through that driver "
               "with KIVLIB_CARD=comedi:/dev/comediN (the node comedi_config attached it to; "
               "{dir}/proc-comedi lists them)";
    QTest::newRow("a disk controller")
        << "0x1f0" << attached << comedi
        << "KIVLIB_CARD=0x1f0: ports 0x1f0-0x1f7 are held by the kernel's driver ata_piix" + fight +
               "; check that KIVLIB_CARD names the card's own ports";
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
    QTest::newRow("a range ending just below the base")
        << "0x300" << QByteArray("  02f8-02ff : parport0\n") << QByteArray() << "";
    QTest::newRow("a driver's name with a terminal's escape")
        << "0x300" << QByteArray("  0300-0303 : evil\x1b[2J\n") << QByteArray()
        << "ports 0x300-0x303 are held by the kernel's driver evil\\x1b[2J" + fight;
    QTest::newRow("free ports, inside a bus window") << "0x308" << attached << comedi << "";
    QTest::newRow("a PCI device's own range, no driver") << "0xc000" << attached << comedi << "";
    // A process without CAP_SYS_ADMIN sees no addresses: the card list is root's word.
    QTest::newRow("addresses hidden")
        << "0x300"
        << QByteArray("0000-0000 : PCI Bus 0000:00\n  0000-0000 : 8255\n  0000-0000 : 8255\n")
        << comedi << "";
    QTest::newRow("no list") << "0x300" << QByteArray() << comedi << "";
}

// Raw access never reaches ports that one of the kernel's drivers holds.
void RealCardAccessTest::portsHeldByADriver() {
    QFETCH(QString, card);
    QFETCH(QByteArray, ioports);
    QFETCH(QByteArray, comedi);
    QFETCH(QString, refusal);
    FakeMachine fake;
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
    CardAccess access = PrepareCardAccess({card.toStdString(), "ioperm", std::nullopt}, host);
    if (refusal.isEmpty()) {
        QVERIFY2(access.portsOpen() && access.cardFound(), access.message.c_str());
        return;
    }
    QVERIFY(access.portsOpen());
    QVERIFY(!access.cardFound());  // "Get card address Error"
    QVERIFY2(
        QString::fromStdString(access.message).replace(fake.dir.path(), "{dir}").contains(refusal),
        access.message.c_str());
    for (const auto& call : fake.calls) {  // no lock, no port permission
        QVERIFY2(call.rfind("lock: ", 0) != 0 && call.rfind("ioperm", 0) != 0, call.c_str());
    }
}

QTEST_GUILESS_MAIN(RealCardAccessTest)
#include "tst_real_card_access.moc"
