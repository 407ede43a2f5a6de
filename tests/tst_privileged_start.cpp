// The program's privileged first step: set-user-ID refused, port permission taken first, then
// every capability dropped and the drop confirmed.
#include <sys/stat.h>

#include <QFile>
#include <QTest>

#include "card/card_io.h"
#include "card/linux/start/privileged_start.h"
#include "card/port_library.h"
#include "tests/fake_machine.h"
#include "tests/stderr_capture.h"

using Calls = std::vector<std::string>;
// Lets a list of calls travel through a QVariant, which addColumn<Calls> and QFETCH need. The
// macro has to stand at global scope, so it cannot move into the namespace below.
Q_DECLARE_METATYPE(Calls)

namespace {

// What the drop leaves in the fake's record, in this order. Tests append it to the calls expected
// beforehand, so a port permission taken after the drop fails the comparison.
const Calls kDropped = {"no new privileges", "drop capabilities", "query capabilities"};

// Takes the first list by value, so a list shared by several rows stays as it is. Then(Then(a, b),
// c) gives a, b, c in that order.
Calls Then(Calls first, const Calls& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

}  // namespace

namespace QTest {
// QCOMPARE prints two differing lists through this specialization; the list {"a", "b"} comes out
// as "a; b; ".
template <>
inline char* toString(const Calls& calls) {
    std::string text;
    for (const auto& call : calls) {
        text += call + "; ";
    }
    // Qt Test frees the returned text with delete[], so it has to be a qstrdup copy; text.c_str()
    // would dangle once the local string is gone.
    return qstrdup(text.c_str());
}
}  // namespace QTest

class PrivilegedStartTest : public QObject {
    Q_OBJECT
  private slots:
    // Qt Test runs the slot ending in _data first, then the slot of the same name once for each
    // row. Each test builds its own FakeMachine, so recorded calls do not carry over from row to
    // row.
    void setUserIdRefused_data();
    void setUserIdRefused();
    void setGroupIdRefused();
    void traceOpenedOnlyAfterTheDrop_data();
    void traceOpenedOnlyAfterTheDrop();
    void traceCannotReachThePortDevice_data();
    void traceCannotReachThePortDevice();
    void traceOnlyIntoTheUsersOwnFile_data();
    void traceOnlyIntoTheUsersOwnFile();
    void refusedOnceThreadsRun();
    void capabilitiesDroppedAfterPermission_data();
    void capabilitiesDroppedAfterPermission();
    void portsStillReachableAfterTheDrop();
    void failedDropStopsTheProgram_data();
    void failedDropStopsTheProgram();
};

// What counts is that the two IDs differ, not that one of them is root: 1000 with 1001 is refused
// although neither is 0.
void PrivilegedStartTest::setUserIdRefused_data() {
    QTest::addColumn<uint>("uid");
    QTest::addColumn<uint>("euid");
    QTest::newRow("set-user-ID root") << 1000u << 0u;
    QTest::newRow("set-user-ID to another user") << 1000u << 1001u;
    QTest::newRow("root running as a user") << 0u << 1000u;
}

void PrivilegedStartTest::setUserIdRefused() {
    QFETCH(uint, uid);
    QFETCH(uint, euid);
    FakeMachine fake;
    fake.uid = uid;
    fake.euid = euid;
    CardHost host = fake.Host();
    StderrCapture err;
    // The braces hold the card, the way to its ports and the trace's path, in that order. A result
    // of 0 lets start-up go on; anything else stops it.
    QVERIFY(PrepareProcessForCard({"0x300", std::nullopt, std::nullopt}, host) != 0);
    QCOMPARE(fake.calls, Calls{});  // nothing taken, nothing touched
    const QString text = QString::fromStdString(err.Text());
    QVERIFY2(text.contains("refusing to start set-user-ID (real user " + QString::number(uid) +
                           ", effective user " + QString::number(euid) + ")"),
             qPrintable(text));
    // The advice has two halves: take the set-user-ID bit off the program, then give it the one
    // capability it needs instead.
    QVERIFY(text.contains("sudo chmod u-s /usr/local/bin/dio-loopback"));
    QVERIFY(text.contains("sudo setcap cap_sys_rawio+ep /usr/local/bin/dio-loopback"));
}

// Changes nothing but the effective group. The real group 1000 in the expected message is the
// fake's default, so this text depends on that default.
void PrivilegedStartTest::setGroupIdRefused() {
    FakeMachine fake;
    fake.egid = 0;
    CardHost host = fake.Host();
    StderrCapture err;
    QVERIFY(PrepareProcessForCard({"0x300", std::nullopt, std::nullopt}, host) != 0);
    QCOMPARE(fake.calls, Calls{});
    const QString text = QString::fromStdString(err.Text());
    QVERIFY2(text.contains("refusing to start set-group-ID (real group 1000, effective group 0)"),
             qPrintable(text));
    QVERIFY(text.contains("sudo chmod g-s /usr/local/bin/dio-loopback"));
}

void PrivilegedStartTest::traceOpenedOnlyAfterTheDrop_data() {
    QTest::addColumn<uint>("uid");
    QTest::addColumn<QString>("card");
    QTest::addColumn<Calls>("before");  // what is done with the capabilities held
    // Each of the card's eight ports is locked; "GROUP" is the folder's group.
    Calls lock;
    // Five calls for each port from 0x300 to 0x307, so 40 in all. A lock file is first opened
    // without create, and created by the second open.
    for (int port = 0x300; port < 0x308; ++port) {
        const std::string file = "{dir}/lock/port-" + HexPort(port) + ".lock";
        lock.insert(lock.end(), {"lock: open " + file, "lock: open " + file + " create",
                                 "lock: fchown -:GROUP", "lock: flock", "lock: pwrite 18 at 0x0"});
    }
    // The test writes the list as "0x300\n", which is 6 bytes. The first read gets them, and the
    // second, at 0x6, finds the end of the file.
    const Calls list = {"list: open {dir}/etc/cards", "list: pread 4096 at 0x0",
                        "list: pread 4096 at 0x6", "list: close"};
    // For an ordinary user the card is looked up in the list before a lock is taken. ioperm comes
    // last, once the eight ports are locked.
    QTest::newRow("a user with the capability")
        << 1000u << "0x300" << Then(Then(list, lock), {"ioperm 0x300 8 1"});
    // Root gets the same locks and the same permission, but the card list is not read for it.
    QTest::newRow("root") << 0u << "0x300" << Then(lock, {"ioperm 0x300 8 1"});
    QTest::newRow("simulated card") << 1000u << "sim" << Calls{};
}

// The trace's path is the user's to choose: it is opened only once nothing privileged is left.
void PrivilegedStartTest::traceOpenedOnlyAfterTheDrop() {
    QFETCH(uint, uid);
    QFETCH(QString, card);
    QFETCH(Calls, before);
    FakeMachine fake;
    fake.rawIo = true;
    fake.uid = fake.euid = uid;
    fake.ListCards("0x300\n");
    // The temporary folder's group is known only at run time, so it is read here and replaces the
    // table's GROUP.
    struct stat folder {};
    QCOMPARE(::stat(fake.Path("lock").c_str(), &folder), 0);
    for (auto& call : before) {
        if (call == "lock: fchown -:GROUP") {
            call = "lock: fchown -:" + std::to_string(folder.st_gid);
        }
    }
    CardHost host = fake.Host();
    StderrCapture err;
    QCOMPARE(PrepareProcessForCard({card.toStdString(), "ioperm", fake.Path("trace")}, host), 0);
    // Compares the whole record, lock and list calls included, so the open of the trace has to be
    // the very last call.
    QCOMPARE(fake.calls, Then(Then(before, kDropped), {"open {dir}/trace create"}));
    // Uses the card through the port library, so that the trace has something to record: these
    // three calls together leave the two lines counted below.
    int32_t base = 0;
    QVERIFY(OpenKivPort() != 0);
    QVERIFY(GetDevicePortAddress(kCardDeviceSelector, base) != 0);
    SetDirection(base, true);
    QFile trace(QString::fromStdString(fake.Path("trace")));
    QVERIFY(trace.open(QIODevice::ReadOnly));
    QCOMPARE(trace.readAll().count('\n'), 2);
}

void PrivilegedStartTest::traceCannotReachThePortDevice_data() {
    QTest::addColumn<uint>("uid");
    QTest::newRow("a user with the capability") << 1000u;
    QTest::newRow("root") << 0u;
}

// KIVLIB_TRACE naming the port device would write the trace's text into the PC's own ports,
// from port 0 upwards. Opened without the capability, the kernel refuses it.
void PrivilegedStartTest::traceCannotReachThePortDevice() {
    QFETCH(uint, uid);
    FakeMachine fake;
    fake.rawIo = true;
    fake.uid = fake.euid = uid;
    fake.ListCards("0x300\n");
    // Stands in for /dev/port with 0x10000 bytes, one for each port, each holding the low byte of
    // its port number.
    fake.MakeDevPort();
    CardHost host = fake.Host();
    StderrCapture err;
    // The trace is optional: it cannot be opened here, and the result is still 0.
    QCOMPARE(PrepareProcessForCard({"0x300", "ioperm", host.devPortPath}, host), 0);
    int32_t base = 0;
    QVERIFY(OpenKivPort() != 0);
    QVERIFY(GetDevicePortAddress(kCardDeviceSelector, base) != 0);
    SetDirection(base, true);
    // The word's low byte goes to the card's first port, so 0x123456 puts 0x56 at 0x300.
    WriteChannelWord(base, Channel::One, 0x123456);
    QCOMPARE(fake.portValues[0x300], uint8_t{0x56});  // the card itself is reached
    QFile device(QString::fromStdString(host.devPortPath));
    QVERIFY(device.open(QIODevice::ReadOnly));
    const QByteArray bytes = device.readAll();
    QCOMPARE(bytes.size(), 0x10000);
    // Byte 0x1FF, for example, must still be 0xFF. Trace text written anywhere in the file would
    // break this pattern, and a truncated file would fail the size check above.
    for (int port = 0; port < bytes.size(); ++port) {
        QCOMPARE(uint8_t(bytes[port]), uint8_t(port & 0xFF));
    }
    const QString text = QString::fromStdString(err.Text());
    QVERIFY2(text.contains("cannot open trace file " + QString::fromStdString(host.devPortPath) +
                           ": Operation not permitted; going on without it"),
             qPrintable(text));
}

void PrivilegedStartTest::traceOnlyIntoTheUsersOwnFile_data() {
    QTest::addColumn<uint>("uid");
    QTest::addColumn<int>("owner");  // of a file that is there already; -1: none is
    QTest::addColumn<bool>("link");  // the trace's path is a link to the file
    // Empty when the trace is to be written; otherwise the reason the user is given.
    QTest::addColumn<QString>("refusal");
    QTest::newRow("a new file") << 1000u << -1 << false << "";
    QTest::newRow("the user's own file") << 1000u << 1000 << false << "";
    QTest::newRow("another user's file") << 1000u << 1001 << false
                                         << "it is owned by user 1001, not by the user running the "
                                            "program (1000); the trace is written "
                                            "only into a file of that user's own";
    // The kernel lets root write to other users' files, so this refusal has to come from the
    // program's own check of the owner.
    QTest::newRow("root, and another user's file")
        << 0u << 1000 << false
        << "it is owned by user 1000, not by the user running the program (0); the trace is "
           "written "
           "only into a file of that user's own";
    // User and owner are both 0 here, so the owner is no ground for refusal; the link alone is.
    QTest::newRow("root, and a user's link to root's file")
        << 0u << 0 << true
        << "it is a symbolic link, which the trace does not follow; name the file itself";
    QTest::newRow("a link to the user's own file")
        << 1000u << 1000 << true
        << "it is a symbolic link, which the trace does not follow; name the file itself";
}

// Root's trace through a link in another user's folder must not append to /etc/shadow; nor may
// anyone's trace append to a file of another user's.
void PrivilegedStartTest::traceOnlyIntoTheUsersOwnFile() {
    QFETCH(uint, uid);
    QFETCH(int, owner);
    QFETCH(bool, link);
    QFETCH(QString, refusal);
    FakeMachine fake;
    fake.uid = fake.euid = uid;
    const std::string target = fake.Path("target");
    if (owner >= 0) {
        fake.WriteFile("target", "kept\n");
        // The file on disk belongs to whoever runs the tests, so the owner to be seen is set in
        // the fake.
        fake.otherFileOwner = static_cast<uid_t>(owner);
    }
    const std::string trace = link ? fake.Path("trace") : target;
    if (link) {
        QCOMPARE(::symlink(target.c_str(), trace.c_str()), 0);
    }
    CardHost host = fake.Host();
    StderrCapture err;
    QCOMPARE(PrepareProcessForCard({"sim", std::nullopt, trace}, host), 0);
    int32_t base = 0;
    QVERIFY(OpenKivPort() != 0);
    QVERIFY(GetDevicePortAddress(kCardDeviceSelector, base) != 0);
    SetDirection(base, true);
    // Reads the target rather than the trace's path, so text that went through a followed link
    // would show up here.
    QFile file(QString::fromStdString(target));
    const QByteArray text = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    const QString said = QString::fromStdString(err.Text());
    if (refusal.isEmpty()) {
        QCOMPARE(said, QString());
        // One kept line and two trace lines make 3, while a new file holds 2. Fewer than 3 in the
        // user's own file would mean that the trace had overwritten it instead of appending.
        QCOMPARE(text.count('\n'), (owner >= 0 ? 1 : 0) + 2);
    } else {
        QCOMPARE(text, owner >= 0 ? QByteArray("kept\n") : QByteArray());
        // Compares standard error as a whole, so the refusal has to be the only thing printed.
        QCOMPARE(said, "tst_privileged_start: cannot open trace file " +
                           QString::fromStdString(trace) + ": " + refusal +
                           "; going on without it\n");
    }
}

// Linux keeps capabilities for each thread separately, so threads already running would still hold
// theirs after this one's drop. The refusal has to come before the first recorded call.
void PrivilegedStartTest::refusedOnceThreadsRun() {
    FakeMachine fake;
    fake.threads = 3;
    CardHost host = fake.Host();
    StderrCapture err;
    QVERIFY(PrepareProcessForCard({"0x300", std::nullopt, std::nullopt}, host) != 0);
    QCOMPARE(fake.calls, Calls{});
    QVERIFY2(QString::fromStdString(err.Text()).contains("before any thread is started, but 3"),
             err.Text().c_str());
}

// The drop has to follow whatever became of the ports: reached, denied by the kernel, or not asked
// for at all.
void PrivilegedStartTest::capabilitiesDroppedAfterPermission_data() {
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("ports");
    QTest::addColumn<int>("iopermErrno");
    QTest::addColumn<bool>("devPort");
    QTest::addColumn<QStringList>("taken");  // before the drop; {port} is the /dev/port path
    QTest::newRow("ioperm") << "0x300"
                            << "" << 0 << false << QStringList{"ioperm 0x300 8 1"};
    // ENOSYS from ioperm leads on to /dev/port. EPERM, in the row "no port access", does not.
    QTest::newRow("fallback to /dev/port")
        << "0x300"
        << "" << ENOSYS << true << QStringList{"ioperm 0x300 8 1", "open {port} cloexec rdwr"};
    QTest::newRow("/dev/port") << "0x2a0"
                               << "devport" << 0 << true << QStringList{"open {port} cloexec rdwr"};
    QTest::newRow("no port access") << "0x300"
                                    << "" << EPERM << false << QStringList{"ioperm 0x300 8 1"};
    QTest::newRow("refused address") << "0x20"
                                     << "" << 0 << false << QStringList{};
    QTest::newRow("simulated card") << "sim"
                                    << "" << 0 << false << QStringList{};
    // Looked for: the Comedi devices the kernel lists (none here) and the card list (none).
    QTest::newRow("no card") << ""
                             << "" << 0 << false << QStringList{"open {dir}/proc-comedi"};
}

void PrivilegedStartTest::capabilitiesDroppedAfterPermission() {
    QFETCH(QString, card);
    QFETCH(QString, ports);
    QFETCH(int, iopermErrno);
    QFETCH(bool, devPort);
    QFETCH(QStringList, taken);
    FakeMachine fake;
    fake.rawIo = true;
    // For root, a card named by its address needs no entry in the card list, so none is written.
    fake.uid = fake.euid = 0;
    fake.iopermErrno = iopermErrno;
    if (devPort) {
        fake.MakeDevPort();
    }
    CardHost host = fake.Host();
    StderrCapture err;
    // The result is 0 even where no port could be reached: trouble with the ports does not end the
    // program here, unlike a failed drop.
    QCOMPARE(PrepareProcessForCard({card.toStdString(), ports.toStdString(), std::nullopt}, host),
             0);
    Calls expected;
    for (const QString& call : taken) {
        expected.push_back(QString(call)
                               .replace("{port}", QString::fromStdString(host.devPortPath))
                               .toStdString());
    }
    // PortCalls leaves out the lock and list calls, which is why the rows do not name them.
    QCOMPARE(FakeMachine::PortCalls(fake.calls), Then(expected, kDropped));
    QVERIFY(!fake.capabilitiesHeld);
}

// The kernel asks for the capability when ioperm grants the ports, not at each access, so the two
// writes after the drop still succeed.
void PrivilegedStartTest::portsStillReachableAfterTheDrop() {
    FakeMachine fake;
    fake.rawIo = true;
    fake.ListCards("0x300\n");
    CardHost host = fake.Host();
    QCOMPARE(PrepareProcessForCard({"0x300", "ioperm", std::nullopt}, host), 0);
    QVERIFY(!fake.capabilitiesHeld);
    // The window's start-up, after the drop.
    int32_t base = 0;
    QVERIFY(OpenKivPort() != 0);
    QVERIFY(GetDevicePortAddress(kCardDeviceSelector, base) != 0);
    // With false the control write to base+7 comes first and the one to base+3 second.
    SetDirection(base, false);
    QCOMPARE(FakeMachine::PortCalls(fake.calls),
             Then(Then({"ioperm 0x300 8 1"}, kDropped), {"outb 0x307 0x80", "outb 0x303 0x9b"}));
}

void PrivilegedStartTest::failedDropStopsTheProgram_data() {
    QTest::addColumn<int>("noNewPrivsErrno");
    QTest::addColumn<int>("dropErrno");
    QTest::addColumn<bool>("survive");
    QTest::addColumn<QString>("told");
    QTest::newRow("no-new-privileges refused")
        << EINVAL << 0 << false << "cannot forbid new privileges: Invalid argument";
    QTest::newRow("drop refused") << 0 << EPERM << false
                                  << "cannot drop the process's capabilities: Operation not "
                                     "permitted";
    // Both calls report success in this row. Only the query afterwards can tell that something is
    // still held, so it cannot be left out of the drop.
    QTest::newRow("capabilities survive the drop")
        << 0 << 0 << true << "capabilities are still held after dropping them all";
}

void PrivilegedStartTest::failedDropStopsTheProgram() {
    QFETCH(int, noNewPrivsErrno);
    QFETCH(int, dropErrno);
    QFETCH(bool, survive);
    QFETCH(QString, told);
    FakeMachine fake;
    fake.rawIo = true;
    fake.noNewPrivsErrno = noNewPrivsErrno;
    fake.dropErrno = dropErrno;
    fake.capabilitiesSurviveDrop = survive;
    CardHost host = fake.Host();
    StderrCapture err;
    // Even the simulated card, which needs no port permission, does not start when the drop fails.
    QVERIFY(PrepareProcessForCard({"sim", std::nullopt, std::nullopt}, host) != 0);
    QVERIFY2(QString::fromStdString(err.Text()).contains(told), err.Text().c_str());
}

// Provides a main with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(PrivilegedStartTest)
#include "tst_privileged_start.moc"
