// Finding a PCI card's base in sysfs, against small fixture trees shaped as the kernel writes
// them.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "card/linux/finding/pci_discovery.h"
#include "tests/sysfs_fixture.h"

namespace {

// The full form of a PCI address, with the domain in front. It names the fixture's device folder
// and is also what the finder is asked for, so the two must stay equal.
constexpr const char* kSlot = "0000:03:00.0";

// Without a driver name the device is made with a null one, which found() expects back as an empty
// driver. A QVERIFY that fails here returns from this helper only: the test is marked failed, but
// its next lines still run.
void MakeDevice(const QTemporaryDir& dir, const QByteArray& resource,
                const QString& driver = QString()) {
    QVERIFY(MakePciDevice(dir.filePath("devices"), kSlot, resource, driver));
}

}  // namespace

// Qt Test pairs each test with the slot of the same name plus "_data" and runs it once per row, so
// the two names must change together. The rows feed a fixture tree to FindPciCardBase, either
// expecting a full result or a piece of the failure text.
class PciDiscoveryTest : public QObject {
    Q_OBJECT
  private slots:
    void found_data();
    void found();
    void refused_data();
    void refused();
    void boundDriverIsNamed();
    void ioDecoding_data();
    void ioDecoding();
    void noSuchDevice();
};

// A BAR's number is its zero-based line in the resource file. Both ends of a range belong to it,
// so ports is end - start + 1: 0xD000 to 0xD01F gives 32.
void PciDiscoveryTest::found_data() {
    QTest::addColumn<QByteArray>("resource");
    QTest::addColumn<quint64>("base");
    QTest::addColumn<int>("bar");
    QTest::addColumn<quint64>("ports");
    QTest::newRow("one I/O BAR of 8 ports")
        << ResourceFile({{0xE000, 0xE007, kIoBarFlags}}) << quint64{0xE000} << 0 << quint64{8};
    QTest::newRow("I/O BAR after memory BARs")
        << ResourceFile(
               {{0xF7D00000, 0xF7D0007F, kMemBarFlags}, kUnusedBar, {0xD000, 0xD01F, kIoBarFlags}})
        << quint64{0xD000} << 2 << quint64{32};
    // 0xE000 to 0xE003 is 4 ports, fewer than the 8 the card needs, so BAR 0 is passed over and
    // BAR 1 is not ambiguous.
    QTest::newRow("a 4-port I/O BAR beside the card's")
        << ResourceFile({{0xE000, 0xE003, kIoBarFlags}, {0xE010, 0xE017, kIoBarFlags}})
        << quint64{0xE010} << 1 << quint64{8};
    // Both skipped ranges are large enough for the card. Counting either would turn this row into
    // the "2 I/O BARs" refusal.
    QTest::newRow("disabled and unset I/O BARs are skipped")
        << ResourceFile({{0xC000, 0xC0FF, kIoBarFlags | kResourceDisabled},
                         {0, 0xFF, kIoBarFlags | kResourceUnset},
                         {0xB000, 0xB007, kIoBarFlags}})
        << quint64{0xB000} << 2 << quint64{8};
    // The last range sits at index 7, behind the six BARs at 0 to 5. It has 256 ports, so a finder
    // that read on would see two candidates.
    QTest::newRow("an I/O range past the six BARs is not a BAR")
        << ResourceFile({{0xE000, 0xE007, kIoBarFlags},
                         kUnusedBar,
                         kUnusedBar,
                         kUnusedBar,
                         kUnusedBar,
                         kUnusedBar,
                         kUnusedBar,
                         {0xA000, 0xA0FF, kIoBarFlags}})
        << quint64{0xE000} << 0 << quint64{8};
}

void PciDiscoveryTest::found() {
    QFETCH(QByteArray, resource);
    QFETCH(quint64, base);
    QFETCH(int, bar);
    QFETCH(quint64, ports);
    QTemporaryDir dir;
    MakeDevice(dir, resource);
    Result<PciCardBase> found = FindPciCardBase(dir.filePath("devices").toStdString(), kSlot);
    QVERIFY2(found.ok(), found.failure.error.c_str());
    QCOMPARE(found.value->base, base);
    QCOMPARE(found.value->bar, bar);
    QCOMPARE(found.value->ports, ports);
    QVERIFY(found.value->driver.empty());
}

// The reason column holds only a distinctive part of the message, as refused() looks for it
// anywhere in the error text.
void PciDiscoveryTest::refused_data() {
    QTest::addColumn<QByteArray>("resource");
    QTest::addColumn<QString>("reason");
    QTest::newRow("memory only") << ResourceFile({{0xF7D00000, 0xF7D00FFF, kMemBarFlags},
                                                  {0xF7C00000, 0xF7C0FFFF, kMemBarFlags}})
                                 << "has no I/O BAR";
    QTest::newRow("nothing assigned") << ResourceFile({}) << "has no I/O BAR";
    // Both ranges have at least 8 ports, so the finder does not pick one: it lists them with their
    // sizes and leaves the choice to the setting.
    QTest::newRow("two I/O BARs")
        << ResourceFile({{0xE000, 0xE07F, kIoBarFlags}, kUnusedBar, {0xD000, 0xD007, kIoBarFlags}})
        << "has 2 I/O BARs that could hold the card: BAR 0 (0xe000-0xe07f, 128 ports), BAR 2 "
           "(0xd000-0xd007, 8 ports); set KIVLIB_CARD to the base";
    QTest::newRow("a BAR of 4 ports") << ResourceFile({{0xE000, 0xE003, kIoBarFlags}})
                                      << "has no I/O BAR of at least 8 ports, only BAR 0 "
                                         "(0xe000-0xe003, 4 ports)";
    QTest::newRow("malformed: words") << QByteArray("start end flags\n") << "line 1 is not";
    // Cutting out the flags column works only while kIoBarFlags prints as exactly this text. If
    // the constant changes, the replace finds nothing and the row becomes a valid file.
    QTest::newRow("malformed: two columns")
        << ResourceFile({{0xE000, 0xE007, kIoBarFlags}}).replace(" 0x0000000000040101", "")
        << "line 1 is not";
    QTest::newRow("malformed: end before start")
        << ResourceFile({kUnusedBar, {0xE007, 0xE000, kIoBarFlags}}) << "line 2 is not";
    QTest::newRow("malformed: decimal")
        << ResourceFile({}).append("57344 57351 256\n") << "line 14 is not";
    // The extra digits are leading zeros and the value itself is small, so it is the length that
    // gets the line refused.
    QTest::newRow("malformed: too long a number")
        << QByteArray("0x00000000000000000e000 0x0000000000000e007 0x0000000000000101\n")
        << "line 1 is not";
    // A fixture line is 57 bytes: three numbers of 18 characters, two spaces and a newline. This
    // keeps three whole lines, so the count is wrong and not the format.
    QTest::newRow("too short") << ResourceFile({}).left(3 * 57) << "fewer than the six BARs";
    QTest::newRow("empty") << QByteArray() << "fewer than the six BARs";
}

void PciDiscoveryTest::refused() {
    QFETCH(QByteArray, resource);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    MakeDevice(dir, resource);
    Result<PciCardBase> found = FindPciCardBase(dir.filePath("devices").toStdString(), kSlot);
    QVERIFY(!found.ok());
    QVERIFY2(QString::fromStdString(found.failure.error).contains(reason),
             found.failure.error.c_str());
}

// A bound driver does not make the finder refuse the card; its name is handed back with the base.
void PciDiscoveryTest::boundDriverIsNamed() {
    QTemporaryDir dir;
    MakeDevice(dir, ResourceFile({{0xE000, 0xE007, kIoBarFlags}}), "parport_pc");
    Result<PciCardBase> found = FindPciCardBase(dir.filePath("devices").toStdString(), kSlot);
    QVERIFY2(found.ok(), found.failure.error.c_str());
    QCOMPARE(found.value->driver, std::string("parport_pc"));
}

// Bit 0 of the PCI command register turns I/O decoding on and bit 1 memory decoding. 0x0006 has
// bit 0 clear, so off is true; 0x0007 has it set. The register starts at byte 4, so a 4-byte file
// ends just before it, and an unreadable register counts as not off.
void PciDiscoveryTest::ioDecoding_data() {
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<bool>("off");
    QTest::newRow("I/O and memory decoding on") << ConfigSpace(0x0007) << false;
    QTest::newRow("only memory decoding on") << ConfigSpace(0x0006) << true;
    QTest::newRow("all off") << ConfigSpace(0x0000) << true;
    QTest::newRow("no configuration space to read") << QByteArray() << false;
    QTest::newRow("configuration space cut short") << QByteArray(4, '\0') << false;
}

// Calls MakePciDevice directly, because MakeDevice has no parameter for the configuration space.
// The BAR is good in each row, so the card is found whatever the decoding state is.
void PciDiscoveryTest::ioDecoding() {
    QFETCH(QByteArray, config);
    QFETCH(bool, off);
    QTemporaryDir dir;
    QVERIFY(MakePciDevice(dir.filePath("devices"), kSlot,
                          ResourceFile({{0xE000, 0xE007, kIoBarFlags}}), QString(), config));
    Result<PciCardBase> found = FindPciCardBase(dir.filePath("devices").toStdString(), kSlot);
    QVERIFY2(found.ok(), found.failure.error.c_str());
    QCOMPARE(found.value->ioDecodingOff, off);
}

// The tree holds a valid device at another address, so the failure comes from the address asked
// for and not from an empty tree.
void PciDiscoveryTest::noSuchDevice() {
    QTemporaryDir dir;
    MakeDevice(dir, ResourceFile({{0xE000, 0xE007, kIoBarFlags}}));
    Result<PciCardBase> found =
        FindPciCardBase(dir.filePath("devices").toStdString(), "0000:04:00.0");
    QVERIFY(!found.ok());
    QVERIFY2(
        QString::fromStdString(found.failure.error).contains("there is no PCI device 0000:04:00.0"),
        found.failure.error.c_str());
    // lspci -D prints addresses with their domain, the form the finder takes.
    QVERIFY(QString::fromStdString(found.failure.error).contains("lspci -D"));
}

// The guiless main needs no display. The moc file has to be included below because the Q_OBJECT
// class is defined in this source file.
QTEST_GUILESS_MAIN(PciDiscoveryTest)
#include "tst_pci_discovery.moc"
