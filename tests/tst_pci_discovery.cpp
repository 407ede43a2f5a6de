// Finding a PCI card's base in sysfs, against small fixture trees shaped as the kernel writes
// them.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "card/pci_discovery.h"

namespace {

constexpr const char* kSlot = "0000:03:00.0";

struct Bar {
    quint64 start;
    quint64 end;
    quint64 flags;
};

// Flags as real devices show them: an I/O BAR, a 32-bit memory BAR.
constexpr quint64 kIo = 0x40101;
constexpr quint64 kMem = 0x40200;
constexpr Bar kUnused{0, 0, 0};

QByteArray ResourceFile(QList<Bar> bars) {
    while (bars.size() < 13) {  // six BARs, the ROM, six SR-IOV windows
        bars.append(kUnused);
    }
    QByteArray text;
    for (const Bar& bar : bars) {
        text += QString::asprintf("0x%016llx 0x%016llx 0x%016llx\n", bar.start, bar.end, bar.flags)
                    .toLatin1();
    }
    return text;
}

void MakeDevice(const QTemporaryDir& dir, const QByteArray& resource,
                const QString& driver = QString()) {
    QString device = dir.filePath(QString("devices/") + kSlot);
    QVERIFY(QDir().mkpath(device));
    QFile file(device + "/resource");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(resource);
    if (!driver.isEmpty()) {
        // As sysfs has it: a link into the driver's folder, which need not exist here.
        QVERIFY(QFile::link("../../../bus/pci/drivers/" + driver, device + "/driver"));
    }
}

}  // namespace

class PciDiscoveryTest : public QObject {
    Q_OBJECT
  private slots:
    void found_data();
    void found();
    void refused_data();
    void refused();
    void boundDriverIsNamed();
    void noSuchDevice();
};

void PciDiscoveryTest::found_data() {
    QTest::addColumn<QByteArray>("resource");
    QTest::addColumn<quint64>("base");
    QTest::addColumn<int>("bar");
    QTest::addColumn<quint64>("ports");
    QTest::newRow("one I/O BAR of 8 ports")
        << ResourceFile({{0xE000, 0xE007, kIo}}) << quint64{0xE000} << 0 << quint64{8};
    QTest::newRow("I/O BAR after memory BARs")
        << ResourceFile({{0xF7D00000, 0xF7D0007F, kMem}, kUnused, {0xD000, 0xD01F, kIo}})
        << quint64{0xD000} << 2 << quint64{32};
    QTest::newRow("a 4-port I/O BAR beside the card's")
        << ResourceFile({{0xE000, 0xE003, kIo}, {0xE010, 0xE017, kIo}}) << quint64{0xE010} << 1
        << quint64{8};
    QTest::newRow("disabled and unset I/O BARs are skipped")
        << ResourceFile({{0xC000, 0xC0FF, kIo | kResourceDisabled},
                         {0, 0xFF, kIo | kResourceUnset},
                         {0xB000, 0xB007, kIo}})
        << quint64{0xB000} << 2 << quint64{8};
    QTest::newRow("an I/O range past the six BARs is not a BAR")
        << ResourceFile({{0xE000, 0xE007, kIo},
                         kUnused,
                         kUnused,
                         kUnused,
                         kUnused,
                         kUnused,
                         kUnused,
                         {0xA000, 0xA0FF, kIo}})
        << quint64{0xE000} << 0 << quint64{8};
}

void PciDiscoveryTest::found() {
    QFETCH(QByteArray, resource);
    QFETCH(quint64, base);
    QFETCH(int, bar);
    QFETCH(quint64, ports);
    QTemporaryDir dir;
    MakeDevice(dir, resource);
    PciCardBase found = FindPciCardBase(dir.filePath("devices").toStdString(), kSlot);
    QVERIFY2(found.ok(), found.error.c_str());
    QCOMPARE(found.base, base);
    QCOMPARE(found.bar, bar);
    QCOMPARE(found.ports, ports);
    QVERIFY(found.driver.empty());
}

void PciDiscoveryTest::refused_data() {
    QTest::addColumn<QByteArray>("resource");
    QTest::addColumn<QString>("reason");
    QTest::newRow("memory only") << ResourceFile({{0xF7D00000, 0xF7D00FFF, kMem},
                                                  {0xF7C00000, 0xF7C0FFFF, kMem}})
                                 << "has no I/O BAR";
    QTest::newRow("nothing assigned") << ResourceFile({}) << "has no I/O BAR";
    QTest::newRow("two I/O BARs")
        << ResourceFile({{0xE000, 0xE07F, kIo}, kUnused, {0xD000, 0xD007, kIo}})
        << "has 2 I/O BARs that could hold the card: BAR 0 (0xe000-0xe07f, 128 ports), BAR 2 "
           "(0xd000-0xd007, 8 ports); set KIVLIB_CARD to the base";
    QTest::newRow("a BAR of 4 ports") << ResourceFile({{0xE000, 0xE003, kIo}})
                                      << "has no I/O BAR of at least 8 ports, only BAR 0 "
                                         "(0xe000-0xe003, 4 ports)";
    QTest::newRow("malformed: words") << QByteArray("start end flags\n") << "line 1 is not";
    QTest::newRow("malformed: two columns")
        << ResourceFile({{0xE000, 0xE007, kIo}}).replace(" 0x0000000000040101", "")
        << "line 1 is not";
    QTest::newRow("malformed: end before start")
        << ResourceFile({kUnused, {0xE007, 0xE000, kIo}}) << "line 2 is not";
    QTest::newRow("malformed: decimal")
        << ResourceFile({}).append("57344 57351 256\n") << "line 14 is not";
    QTest::newRow("malformed: too long a number")
        << QByteArray("0x00000000000000000e000 0x0000000000000e007 0x0000000000000101\n")
        << "line 1 is not";
    QTest::newRow("too short") << ResourceFile({}).left(3 * 57) << "fewer than the six BARs";
    QTest::newRow("empty") << QByteArray() << "fewer than the six BARs";
}

void PciDiscoveryTest::refused() {
    QFETCH(QByteArray, resource);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    MakeDevice(dir, resource);
    PciCardBase found = FindPciCardBase(dir.filePath("devices").toStdString(), kSlot);
    QVERIFY(!found.ok());
    QVERIFY2(QString::fromStdString(found.error).contains(reason), found.error.c_str());
}

void PciDiscoveryTest::boundDriverIsNamed() {
    QTemporaryDir dir;
    MakeDevice(dir, ResourceFile({{0xE000, 0xE007, kIo}}), "parport_pc");
    PciCardBase found = FindPciCardBase(dir.filePath("devices").toStdString(), kSlot);
    QVERIFY2(found.ok(), found.error.c_str());
    QCOMPARE(found.driver, std::string("parport_pc"));
}

void PciDiscoveryTest::noSuchDevice() {
    QTemporaryDir dir;
    MakeDevice(dir, ResourceFile({{0xE000, 0xE007, kIo}}));
    PciCardBase found = FindPciCardBase(dir.filePath("devices").toStdString(), "0000:04:00.0");
    QVERIFY(!found.ok());
    QVERIFY2(QString::fromStdString(found.error).contains("there is no PCI device 0000:04:00.0"),
             found.error.c_str());
    QVERIFY(QString::fromStdString(found.error).contains("lspci -D"));
}

QTEST_GUILESS_MAIN(PciDiscoveryTest)
#include "tst_pci_discovery.moc"
