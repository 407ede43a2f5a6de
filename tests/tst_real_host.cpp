// The machine's own system-call layer, where it is safe to run in a test: capabilities are
// queried here and dropped only in a child process, and files stand in for /dev/port. Port
// permission and the port instructions are never used.
#include <fcntl.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cstring>
#include <thread>

#include "card/linux/card_host.h"
#include "card/linux/ports/devport_ports.h"
#include "tests/child_exit.h"

namespace {

// A line of /proc/self/status, e.g. "CapEff:\t0000000000000000".
QByteArray StatusField(const char* name) {
    // /proc/self names the process that reads it, so a call made in a child reports the child's
    // own sets. A file that won't open or a missing field gives an empty array, which then fails
    // the callers' number parse or text comparison.
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) {
        return {};
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        // The colon is part of the match, so a field whose name merely begins with `name` is
        // passed over. For "CapEff", mid(7) leaves the tab and the digits, and trimmed() takes off
        // the tab.
        if (line.startsWith(QByteArray(name) + ':')) {
            return line.mid(static_cast<qsizetype>(std::strlen(name)) + 1).trimmed();
        }
    }
    return {};
}

}  // namespace

class RealHostTest : public QObject {
    Q_OBJECT
  private slots:
    void capabilityQueryAgreesWithTheKernel();
    void dropLeavesNothingAndForbidsMore();
    void devPortBackendOverRealCalls();
    void executablePathIsThisProgram();
    void threadsAreCounted();
};

void RealHostTest::capabilityQueryAgreesWithTheKernel() {
    const SystemCalls& calls = RealCardHost().calls;
    bool ok = false;
    const quint64 effective = StatusField("CapEff").toULongLong(&ok, 16);
    QVERIFY(ok);
    const quint64 permitted = StatusField("CapPrm").toULongLong(&ok, 16);
    QVERIFY(ok);
    QCOMPARE(calls.hasRawIoCapability(), ((effective >> 17) & 1) == 1);  // CAP_SYS_RAWIO
    // Checked in one direction: when both masks are zero the test makes no claim about
    // holdsAnyCapability().
    if (effective != 0 || permitted != 0) {
        QVERIFY(calls.holdsAnyCapability());
    }
}

void RealHostTest::dropLeavesNothingAndForbidsMore() {
    // Neither the drop nor the no-new-privileges flag can be undone, so doing this in the test
    // process would change what the later tests run with.
    ChildExit ended = RunInChild([] {
        const SystemCalls& calls = RealCardHost().calls;
        if (calls.forbidNewPrivileges() != 0 || calls.dropAllCapabilities() != 0) {
            std::fprintf(stderr, "the calls failed\n");
            ::_exit(2);
        }
        // The whole state goes out as one line of stderr, because the child's memory is not
        // visible to the parent, which compares the text.
        std::fprintf(stderr, "held %d rawio %d eff %s prm %s inh %s amb %s nnp %s\n",
                     calls.holdsAnyCapability(), calls.hasRawIoCapability(),
                     StatusField("CapEff").constData(), StatusField("CapPrm").constData(),
                     StatusField("CapInh").constData(), StatusField("CapAmb").constData(),
                     StatusField("NoNewPrivs").constData());
    });
    QVERIFY(ended.exited);
    QCOMPARE(ended.status, 0);
    QCOMPARE(QString::fromStdString(ended.stderrText).trimmed(),
             QString("held 0 rawio 0 eff 0000000000000000 prm 0000000000000000 "
                     "inh 0000000000000000 amb 0000000000000000 nnp 1"));
}

void RealHostTest::devPortBackendOverRealCalls() {
    QTemporaryDir dir;
    const QString path = dir.filePath("port");
    {
        // One byte for each of the 65536 port numbers, so a port's number is its offset in the
        // file.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(0x10000, '\x11'));
    }
    const SystemCalls& calls = RealCardHost().calls;
    Result<int> opened = OpenDevPort(calls, path.toStdString());
    QVERIFY2(opened.ok(), opened.failure.error.c_str());
    const int fd = *opened.value;
    QVERIFY(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    QCOMPARE(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    {
        // Offsets count from the base: Write(7) lands at 0x300 + 7 = 0x307. Reading offset 0
        // afterwards still finds the filler, so the base itself was not touched.
        DevPortPorts ports(calls, fd, 0x300);
        QVERIFY(!ports.Write(7, 0x9B));
        QCOMPARE(ports.Read(7).value.value(), uint8_t{0x9B});
        QCOMPARE(ports.Read(0).value.value(), uint8_t{0x11});
    }
    // Closed with the backend.
    QCOMPARE(::fcntl(fd, F_GETFD), -1);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Comparing all 64 KiB shows that exactly one byte changed, which a write of a wider unit
    // would fail.
    QByteArray expected(0x10000, '\x11');
    expected[0x307] = char(0x9B);
    QCOMPARE(file.readAll(), expected);
}

void RealHostTest::executablePathIsThisProgram() {
    QCOMPARE(QString::fromStdString(RealCardHost().calls.executablePath()),
             QCoreApplication::applicationFilePath());
}

void RealHostTest::threadsAreCounted() {
    // Taken as a baseline because the test runner may have threads of its own.
    const int before = RealCardHost().calls.threadCount();
    QVERIFY(before >= 1);
    std::atomic<bool> go{false};
    // The thread spins until `go` is set, so it is certain to be alive while the count is taken.
    std::thread second([&go] {
        while (!go) {
            std::this_thread::yield();
        }
    });
    QCOMPARE(RealCardHost().calls.threadCount(), before + 1);
    go = true;
    second.join();
}

QTEST_GUILESS_MAIN(RealHostTest)
#include "tst_real_host.moc"
