// The /dev/port backend end to end, against a 64 KiB regular file standing in for the device.
#include <QFile>
#include <QTest>

#include "card/card_access.h"
#include "card/card_io.h"
#include "card/linux/ports/devport_ports.h"
#include "card/linux/start/real_card.h"
#include "card/port_library.h"
#include "tests/child_exit.h"
#include "tests/fake_machine.h"
#include "tests/stderr_capture.h"

namespace {

// Reads the fake machine's port file back whole. A file that cannot be opened gives an empty
// array, which equals no 64 KiB expectation, so the comparison fails instead of passing on
// nothing.
QByteArray FileBytes(const FakeMachine& machine) {
    QFile file(QString::fromStdString(machine.Path("port")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The bytes a port file starts with: offset i holds the low eight bits of i, so 0x304 holds 0x04
// and 0x2FF holds 0xFF. A read from a neighbouring offset thus gives another value, and a stray
// write of a different byte shows when the whole file is compared.
QByteArray Untouched(size_t size = 0x10000) {
    QByteArray bytes(static_cast<qsizetype>(size), '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i & 0xFF);
    }
    return bytes;
}

// The backend as the port library gets it from KIVLIB_PORTS=devport.
std::unique_ptr<DevPortPorts> OpenBackend(FakeMachine& machine, const CardHost& host,
                                          uint16_t base) {
    Result<int> opened = OpenDevPort(host.calls, host.devPortPath);
    if (!opened.ok()) {
        return nullptr;
    }
    // Opening is itself recorded in machine.calls, so the list is cleared here and then holds just
    // the backend's own accesses. A failed open has already returned null, which the callers check
    // before use.
    machine.calls.clear();
    return std::make_unique<DevPortPorts>(host.calls, *opened.value, base);
}

}  // namespace

class DevPortPortsTest : public QObject {
    Q_OBJECT
  private slots:
    void cardOperationsLandAtTheirOffsets();
    void openedReadWriteAndCloseOnExec();
    void readsComeBack_data();
    void readsComeBack();
    void outOfRangeNeverReachesTheFile_data();
    void outOfRangeNeverReachesTheFile();
    void shortTransferIsAnError_data();
    void shortTransferIsAnError();
    void failedAccessEndsTheProgram();
};

void DevPortPortsTest::cardOperationsLandAtTheirOffsets() {
    FakeMachine machine;
    machine.MakeDevPort();
    CardHost host = machine.Host();
    OpenPortLibraryFromSettings({"0x300", "devport", std::nullopt}, host);
    const CardOpening opened = OpenCard();
    QVERIFY2(opened.portsOpen && opened.cardFound, opened.message.c_str());
    const int32_t base = opened.facts.base;
    QCOMPARE(base, 0x300);
    QVERIFY(QString::fromStdString(opened.message).contains("reached through"));

    // The direction change writes a control word to each channel: 0x80 to 0x303 for the one that
    // drives and 0x9B to 0x307 for the one that reads. The data word then goes out low byte first:
    // 0xC0FFEE puts 0xEE at 0x300, 0xFF at 0x301 and 0xC0 at 0x302.
    SetDirection(base, true);
    WriteChannelWord(base, Channel::One, 0xC0FFEE);
    // Nothing was written to 0x304 to 0x306, so they still hold 0x04, 0x05 and 0x06; the lowest
    // port gives the low byte.
    QCOMPARE(ReadChannelWord(base, Channel::Two), 0x060504);  // the file's own bytes
    {
        StderrCapture err;
        outportb(0x308, 0x55);  // refused by the port library
    }
    ResetPortLibrary();  // closes the descriptor: the file is complete

    // 0x308 keeps its starting 0x08 in this copy: had the refused 0x55 got through, the comparison
    // would fail.
    QByteArray expected = Untouched();
    expected[0x300] = char(0xEE);
    expected[0x301] = char(0xFF);
    expected[0x302] = char(0xC0);
    expected[0x303] = char(0x80);
    expected[0x307] = char(0x9B);
    QCOMPARE(FileBytes(machine), expected);
}

void DevPortPortsTest::openedReadWriteAndCloseOnExec() {
    FakeMachine machine;
    machine.MakeDevPort();
    CardHost host = machine.Host();
    // PrepareCardAccess leaves the backend in the test's hands, so the test decides when it is
    // destroyed and can watch the descriptor close.
    CardAccess access = PrepareCardAccess({"0x300", "devport", std::nullopt}, host);
    QVERIFY(access.portsOpen() && access.cardFound());
    QCOMPARE(FakeMachine::PortCalls(machine.calls),
             std::vector<std::string>{"open " + host.devPortPath + " cloexec rdwr"});
    access.backend.reset();
    QCOMPARE(machine.calls.back(), std::string("close"));
}

void DevPortPortsTest::readsComeBack_data() {
    QTest::addColumn<int>("base");
    QTest::newRow("0x300") << 0x300;
    QTest::newRow("lowest base") << 0x100;
    // Eight ports from 0xFFF8 end at 0xFFFF, the file's last byte. The next base, 0x2A3, is not a
    // multiple of eight, so an address made by masking instead of adding would miss.
    QTest::newRow("highest base") << 0xFFF8;
    QTest::newRow("off a boundary") << 0x2A3;
}

void DevPortPortsTest::readsComeBack() {
    QFETCH(int, base);
    FakeMachine machine;
    machine.MakeDevPort();
    CardHost host = machine.Host();
    auto ports = OpenBackend(machine, host, static_cast<uint16_t>(base));
    QVERIFY(ports);
    for (int offset = 0; offset < kCardPortCount; ++offset) {
        auto port = static_cast<uint16_t>(base + offset);
        // 0xA0 to 0xA7 differ from the bytes the file starts with at these four bases, so the read
        // would catch a write that was lost.
        uint8_t value = static_cast<uint8_t>(0xA0 + offset);
        QVERIFY(!ports->Write(offset, value));
        Result<uint8_t> read = ports->Read(offset);
        QCOMPARE(read.failure.error, std::string());
        QCOMPARE(read.value, std::optional<uint8_t>(value));
        QCOMPARE(machine.calls.back(), "pread 1 at " + HexPort(port));
    }
    ports.reset();
    QByteArray expected = Untouched();
    for (int offset = 0; offset < kCardPortCount; ++offset) {
        expected[base + offset] = static_cast<char>(0xA0 + offset);
    }
    QCOMPARE(FileBytes(machine), expected);
}

void DevPortPortsTest::outOfRangeNeverReachesTheFile_data() {
    QTest::addColumn<int>("port");
    QTest::newRow("just below") << 0x2FF;
    QTest::newRow("just above") << 0x308;
    QTest::newRow("DMA controller") << 0x000;
    QTest::newRow("keyboard controller") << 0x064;
    QTest::newRow("PCI configuration") << 0xCF8;
    QTest::newRow("last port") << 0xFFFF;
}

void DevPortPortsTest::outOfRangeNeverReachesTheFile() {
    QFETCH(int, port);
    FakeMachine machine;
    machine.MakeDevPort();
    CardHost host = machine.Host();
    // The port library hands the backend only the card's eight ports.
    OpenPortLibraryFromSettings({"0x300", "devport", std::nullopt}, host);
    int32_t base = 0;
    QVERIFY(OpenKivPort() != 0);
    QVERIFY(GetDevicePortAddress(kCardDeviceSelector, base) != 0);
    // Opening the library and finding the base may reach the device, so the record is emptied
    // here: the two accesses that follow must leave it empty.
    machine.calls.clear();
    StderrCapture err;
    outportb(port, 0x42);
    // A refused read gives 0. Port 0x000 holds 0 in the file as well, so for that row it is the
    // empty call record below that proves nothing was read.
    QCOMPARE(inportb(port), uint8_t{0});
    QVERIFY(QString::fromStdString(err.Text()).contains("is not one of the card's ports"));
    QCOMPARE(machine.calls, std::vector<std::string>{});
    ResetPortLibrary();
    QCOMPARE(FileBytes(machine), Untouched());
}

void DevPortPortsTest::shortTransferIsAnError_data() {
    QTest::addColumn<qint64>("fileSize");  // 0: the full 64 KiB
    QTest::addColumn<qint64>("shortRead");
    QTest::addColumn<qint64>("shortWrite");
    QTest::addColumn<QString>("readError");
    QTest::addColumn<QString>("writeError");
    // Offsets 0 to 0x301 exist in this file, so the read of port 0x303 starts past its end and
    // gets 0 bytes.
    QTest::newRow("file ends before the port")
        << qint64{0x302} << qint64{-2} << qint64{0} << "transferred 0 bytes instead of 1"
        << "transferred 0 bytes instead of 1";
    QTest::newRow("the kernel answers an error")
        << qint64{0} << qint64{-1} << qint64{-1} << "Input/output error"
        << "Input/output error";
    QTest::newRow("more than asked for")
        << qint64{0} << qint64{2} << qint64{2} << "transferred 2 bytes instead of 1"
        << "transferred 2 bytes instead of 1";
}

void DevPortPortsTest::shortTransferIsAnError() {
    QFETCH(qint64, fileSize);
    QFETCH(qint64, shortRead);
    QFETCH(qint64, shortWrite);
    QFETCH(QString, readError);
    QFETCH(QString, writeError);
    FakeMachine machine;
    machine.MakeDevPort(fileSize ? static_cast<size_t>(fileSize) : 0x10000);
    machine.shortRead = static_cast<ssize_t>(shortRead);
    machine.shortWrite = static_cast<ssize_t>(shortWrite);
    CardHost host = machine.Host();
    auto ports = OpenBackend(machine, host, 0x300);
    QVERIFY(ports);
    Result<uint8_t> read = ports->Read(3);
    QVERIFY2(QString::fromStdString(read.failure.error).contains(readError),
             read.failure.error.c_str());
    QVERIFY(QString::fromStdString(read.failure.error)
                .contains("reading port 0x303 through /dev/port"));
    // Writing past the end of a regular file extends it instead of falling short, so the write is
    // tried with the full-size file alone.
    if (fileSize == 0) {
        std::optional<Failure> failed = ports->Write(3, 0x80);
        QVERIFY(failed);
        QVERIFY2(QString::fromStdString(failed->error).contains(writeError), failed->error.c_str());
    }
}

void DevPortPortsTest::failedAccessEndsTheProgram() {
    FakeMachine machine;
    machine.MakeDevPort(0x100);
    CardHost host = machine.Host();
    auto ports = OpenBackend(machine, host, 0x300);
    QVERIFY(ports);
    // The file ends at offset 0xFF, so the read of port 0x300 gets no byte. In returns a plain
    // value and ends the process when the access fails, so it runs in a child; had it returned,
    // the child would print "carried on".
    ChildExit ended = RunInChild([&] {
        uint8_t value = ports->In(0);
        std::fprintf(stderr, "carried on with 0x%02x\n", value);
    });
    QVERIFY(ended.exited);
    QCOMPARE(ended.status, 1);
    QVERIFY2(QString::fromStdString(ended.stderrText)
                 .contains("port access failed, ending: reading port 0x300 through /dev/port "
                           "failed: transferred 0 bytes"),
             ended.stderrText.c_str());
    QVERIFY(!QString::fromStdString(ended.stderrText).contains("carried on"));
}

QTEST_GUILESS_MAIN(DevPortPortsTest)
#include "tst_devport_ports.moc"
