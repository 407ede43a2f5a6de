// dio-loopback-attach's run on the fake machine: what it attaches and what it refuses, the
// modules it loads, the record it writes, and that a refused card is never configured.
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTest>

#include "attach/attach_run.h"
#include "tests/fake_comedi.h"
#include "tests/fake_machine.h"

namespace {

// The machine a row runs on, and what it must come to.
struct AttachCase {
    // Rows set fields by name in designated initialisers, which must keep the order of declaration
    // here; a row leaves out what it does not change.
    QStringList args{};
    uid_t euid = 0;
    QString list = "attach 0x300\n";  // the card list; "-": none
    int listMode = 0644;
    // True makes the folders module/comedi and module/8255, by which the run takes the modules as
    // loaded; without them it calls modprobe.
    bool modulesLoaded = true;
    int modprobeStatus = 0;
    // What the file named by the host's legacyMinorsFile holds; "0" stands for a comedi loaded
    // without device nodes.
    QString legacyMinors = "4\n";
    QString ioports{};     // /proc/ioports; empty: none
    QString procComedi{};  // the device lines of /proc/comedi
    QString record{};      // the record of attached cards; empty: none
    // Makes the folder "run" a link to another folder; `record` is not written then.
    bool recordFolderLink = false;
    bool cardInUse = false;  // another program holds the card's lock of port 0x302
    int devconfigErrno = 0;
    // 1 leaves the fake device a single subdevice; with another value the fake keeps its own set.
    int chips = 2;  // the 8255s the driver could have when it attached
    unsigned nodeMajor = COMEDI_MAJOR;

    // In the rows, 2 goes with a command line, user or card list that is refused, and 1 with a
    // card or module that could not be dealt with. Having nothing to attach is 0.
    int status = 0;
    // Substrings to look for, with the temporary folder's path written as {dir}.
    QStringList said{};        // each in the lines on standard output
    // Left empty, it demands that standard error stays empty too.
    QStringList complained{};  // each in the lines on standard error
    // Compared as a whole list, so an empty one demands that no device was configured or detached.
    QStringList comedi{};      // the Comedi requests, in order ("devconfig 8255 768,772")
    QStringList ran{};         // the programs run, in order ("{dir}/modprobe 8255")
    // The record's entries after the run, "BASE NODE" a line; none: not looked at.
    std::optional<QString> recordAfter{};
};

// One line per message, so that a row can look for its text anywhere in the output.
QString Lines(const std::vector<std::string>& lines) {
    QStringList all;
    for (const auto& line : lines) {
        all << QString::fromStdString(line);
    }
    return all.join('\n');
}

}  // namespace

// Lets a whole AttachCase travel as one data column, which Qt Test stores by metatype. The macro
// has to stand at global scope, hence after the unnamed namespace is closed.
Q_DECLARE_METATYPE(AttachCase)

class AttachTest : public QObject {
    Q_OBJECT
  private slots:
    void run_data();
    void run();
};

void AttachTest::run_data() {
    // The column's name must be that of the variable QFETCH declares in run().
    QTest::addColumn<AttachCase>("row");
    // 0x300 is 768 and 0x304 is 772: the request gives the two 8255 chips' bases in decimal, four
    // ports apart.
    const QStringList attached{"devconfig 8255 768,772"};
    const QString done = "the card at 0x300,0x304 is attached to /dev/comedi0 (driver 8255)";

    // ---- the command line and the card list
    QTest::newRow("--help") << AttachCase{.args = {"--help"}, .said = {"Usage: "}};
    QTest::newRow("two bases") << AttachCase{
        .args = {"0x300", "0x310"},
        .status = 2,
        .complained = {"takes at most one base", "--help\" for more"}};
    QTest::newRow("an option it does not know")
        << AttachCase{.args = {"-x"}, .status = 2, .complained = {"unknown option \"-x\""}};
    QTest::newRow("a PCI card given") << AttachCase{
        .args = {"pci:0000:03:00.0"}, .status = 2, .complained = {"give an ISA card's I/O base"}};
    QTest::newRow("not root") << AttachCase{
        .euid = 1000, .status = 2, .complained = {"must be run as root"}};
    // No card list is no error: the run says so and ends with status 0.
    QTest::newRow("no card list") << AttachCase{.list = "-",
                                                .said = {"there is no card list {dir}/etc/cards"}};
    QTest::newRow("a card list others may write")
        << AttachCase{.listMode = 0666,
                      .status = 2,
                      .complained = {"the card list is refused, and nothing was attached"}};
    // A card takes eight ports, so these two claim 0x300-0x307 and 0x304-0x30b and share
    // 0x304-0x307. Neither is attached, not even the first.
    QTest::newRow("attach lines that overlap")
        << AttachCase{.list = "attach 0x300\nattach 0x304\n",
                      .status = 2,
                      .complained = {"nothing was attached: correct the card list first"}};
    // A line without the word "attach" lists a card but does not ask for it to be attached.
    QTest::newRow("no attach lines")
        << AttachCase{.list = "0x300\n", .said = {"no attach lines in {dir}/etc/cards"}};

    // ---- attached
    QTest::newRow("an attach line")
        << AttachCase{.said = {done}, .comedi = attached, .recordAfter = "0x300 /dev/comedi0"};
    // A base on the command line stands in for the card list, which is absent here.
    QTest::newRow("the base given")
        << AttachCase{.args = {"0x300"}, .list = "-", .said = {done}, .comedi = attached};
    // comedi goes first, with the number of legacy nodes as its parameter; the 8255 driver
    // follows. The list in `ran` is compared in order.
    QTest::newRow("the modules loaded first") << AttachCase{
        .modulesLoaded = false,
        .said = {"loaded comedi with 4 legacy device nodes (/dev/comedi0 to "
                 "/dev/comedi3)",
                 done},
        .comedi = attached,
        .ran = {"{dir}/modprobe comedi comedi_num_legacy_minors=4", "{dir}/modprobe 8255"}};
    // Record, port ranges and device line agree, so no request is expected in `comedi`: a second
    // run leaves the card as it is.
    QTest::newRow("attached already, as the record says")
        << AttachCase{.ioports = "0300-0303 : 8255\n0304-0307 : 8255\n",
                      .procComedi = " 0: 8255                 8255                    2\n",
                      .record = "0x300 /dev/comedi0\n",
                      .said = {"the card at 0x300,0x304 is already attached to /dev/comedi0; "
                               "left as it is"},
                      .recordAfter = "0x300 /dev/comedi0"};

    // ---- refused: nothing is configured
    QTest::newRow("modprobe fails")
        << AttachCase{.modulesLoaded = false,
                      .modprobeStatus = 1,
                      .status = 1,
                      .complained = {"{dir}/modprobe comedi comedi_num_legacy_minors=4 failed "
                                     "(status 1); nothing was attached"},
                      .ran = {"{dir}/modprobe comedi comedi_num_legacy_minors=4"}};
    // The modules are loaded already, so the run makes no modprobe call to change the number of
    // nodes; it refuses instead.
    QTest::newRow("no legacy nodes")
        << AttachCase{.legacyMinors = "0\n",
                      .status = 1,
                      .complained = {"comedi is loaded without legacy device nodes"}};
    // Only the first chip's four ports are taken, yet the card is refused as a whole, with the
    // holder's line quoted.
    QTest::newRow("ports held by a driver")
        << AttachCase{.ioports = "0300-0303 : parport0\n",
                      .status = 1,
                      .complained = {"the card at 0x300,0x304 was not attached: its ports "
                                     "0x300-0x307 are held already (/proc/ioports: "
                                     "0300-0303 : parport0)"}};
    // The holder's name has colons of its own, and its range 0x300-0x33f reaches past the card's
    // eight ports; the line must still be quoted whole.
    QTest::newRow("ports of a PCI device")
        << AttachCase{.ioports = "0300-033f : 0000:03:00.0\n",
                      .status = 1,
                      .complained = {"are held already (/proc/ioports: 0300-033f : 0000:03:00.0)"}};
    // The lock held is that of port 0x302, not of the card's base: one port in use within
    // 0x300-0x307 is enough to refuse.
    QTest::newRow("a program drives the card")
        << AttachCase{.cardInUse = true,
                      .status = 1,
                      .complained = {"the card at 0x300,0x304 was not attached: the card is in use "
                                     "by PID 77 (dio-loopback), which holds port 0x302"}};
    QTest::newRow("the record's folder a link")
        << AttachCase{.recordFolderLink = true,
                      .status = 1,
                      .complained = {"the folder of the record of attached cards is refused",
                                     "is a symbolic link, which is not followed"}};
    QTest::newRow("the node no Comedi device") << AttachCase{
        .nodeMajor = 4, .status = 1, .complained = {"/dev/comedi0 is not a Comedi device"}};

    // ---- configured, and undone
    QTest::newRow("the kernel refuses")
        << AttachCase{.devconfigErrno = EBUSY,
                      .status = 1,
                      .complained = {"the kernel refused to attach the 8255 driver to /dev/comedi0 "
                                     "at 0x300,0x304: Device or resource busy (the ports "
                                     "0x300-0x307 may be held by another driver"},
                      .comedi = attached,
                      .recordAfter = QString()};
    // The request itself succeeds here and the missing chip shows only afterwards, so a "detach"
    // must follow the "devconfig".
    QTest::newRow("one chip's ports only") << AttachCase{
        .chips = 1,
        .status = 1,
        .complained = {"could not have both chips' ports (1 of 2 chips), so it was detached again"},
        .comedi = {"devconfig 8255 768,772", "detach"}};
}

// Builds the machine the row describes, runs RunAttach once with both outputs collected, then
// checks status, messages, Comedi requests, programs run, record and locks in turn.
void AttachTest::run() {
    QFETCH(AttachCase, row);
    FakeMachine fake;
    fake.uid = 0;
    fake.euid = row.euid;
    fake.otherFileOwner = 0;  // the record and the lock of a run are root's
    fake.comediNodes = {{"/dev/comedi0", 0}};
    if (row.list != "-") {
        // Written first and given its mode afterwards, so that the mode is exactly the row's,
        // whatever the umask.
        fake.ListCards(row.list.toStdString());
        ::chmod(fake.Path("etc/cards").c_str(), static_cast<mode_t>(row.listMode));
    }
    QDir dir(fake.dir.path());
    if (row.modulesLoaded) {
        QVERIFY(dir.mkpath("module/comedi") && dir.mkpath("module/8255"));
    }
    fake.WriteFile("legacy-minors", row.legacyMinors.toStdString());
    // Set by program path, so it holds for the loading of either module.
    fake.runStatus[fake.Path("modprobe")] = row.modprobeStatus;
    if (!row.ioports.isEmpty()) {
        fake.WriteFile("ioports", row.ioports.toStdString());
    }
    if (!row.procComedi.isEmpty()) {
        // The row gives just the device lines; the version line ahead of them is added here.
        fake.WriteFile("proc-comedi", "comedi version 0.7.76\n" + row.procComedi.toStdString());
    }
    if (row.recordFolderLink) {
        // With "run" a link, the folder it leads to does exist, so a refusal can only come from
        // the link.
        QVERIFY(dir.mkpath("elsewhere") &&
                QFile::link(dir.filePath("elsewhere"), dir.filePath("run")));
    } else if (!row.record.isEmpty()) {
        QVERIFY(dir.mkpath("run"));
        fake.WriteFile("run/attached", row.record.toStdString());
    }
    // flock locks belong to the open file, not to the process, so this descriptor shuts out the
    // run although both are in one process. It stays open until RunAttach has returned.
    int holder = -1;
    if (row.cardInUse) {
        holder = ::open(fake.Path("lock/port-0x302.lock").c_str(), O_RDWR | O_CREAT, 0660);
        // "77 dio-loopback" and its newline are 16 bytes: the PID and program name that the
        // refusal must quote.
        QVERIFY(::pwrite(holder, "77 dio-loopback\n", 16, 0) == 16 &&
                ::flock(holder, LOCK_EX) == 0);
    }
    FakeComedi comedi;
    comedi.nodeInfo.major = row.nodeMajor;
    comedi.devconfigErrno = row.devconfigErrno;
    if (row.chips == 1) {
        comedi.subdevices = {ChipSubdevice(0)};
    }
    // The host keeps only the address of this table, so it has to outlive the call of RunAttach.
    const ComediCalls calls = comedi.Calls();
    CardHost host = fake.Host();
    host.comedi = &calls;
    host.legacyMinorsFile = fake.Path("legacy-minors");

    std::vector<std::string> said;
    std::vector<std::string> complained;
    std::vector<std::string> args;
    for (const QString& arg : row.args) {
        args.push_back(arg.toStdString());
    }
    // The first and third of the voice's functions both fill `said`; only the second fills
    // `complained`.
    const int status = RunAttach(
        args, host,
        AttachVoice{[&said](const std::string& text) { said.push_back(text); },
                    [&complained](const std::string& text) { complained.push_back(text); },
                    [&said](const std::string& text) { said.push_back(text); }});
    if (holder >= 0) {
        ::close(holder);
    }

    // The temporary folder has a new name on each run, so it is replaced before comparing.
    const QString out = Lines(said).replace(fake.dir.path(), "{dir}");
    const QString err = Lines(complained).replace(fake.dir.path(), "{dir}");
    QVERIFY2(status == row.status,
             qPrintable(QString("status %1\n%2\n%3").arg(status).arg(out, err)));
    for (const QString& part : row.said) {
        QVERIFY2(out.contains(part), qPrintable(out + "\n  lacks: " + part));
    }
    for (const QString& part : row.complained) {
        QVERIFY2(err.contains(part), qPrintable(err + "\n  lacks: " + part));
    }
    if (row.complained.isEmpty()) {
        QVERIFY2(err.isEmpty(), qPrintable(err));
    }
    // A card is configured only once every check has passed.
    QStringList requests;
    // Other requests in the log are passed over; those kept are the ones that change a device.
    for (const auto& call : comedi.log) {
        if (call.rfind("devconfig", 0) == 0 || call == "detach") {
            requests << QString::fromStdString(call);
        }
    }
    QCOMPARE(requests, row.comedi);
    QStringList ran;
    // "run " is four characters, so substr(4) leaves the program and its arguments. No path is
    // replaced here, so the {dir} in the rows has to match the log as it stands.
    for (const auto& call : fake.calls) {
        if (call.rfind("run ", 0) == 0) {
            ran << QString::fromStdString(call.substr(4));
        }
    }
    QCOMPARE(ran, row.ran);
    // An empty value still counts as set: "the kernel refuses" wants a record file that opens and
    // holds no entry. Only an unset one skips the check.
    if (row.recordAfter) {
        QFile record(dir.filePath("run/attached"));
        QVERIFY(record.open(QIODevice::ReadOnly));
        QStringList entries;
        // The heading starts with '#', and the split leaves an empty piece after the last newline;
        // neither is an entry.
        for (const QString& line : QString::fromUtf8(record.readAll()).split('\n')) {
            if (!line.isEmpty() && !line.startsWith('#')) {
                entries << line;
            }
        }
        QCOMPARE(entries.join('\n'), *row.recordAfter);
    }
    // The card's locks were let go: nothing of a run is left holding the card.
    const int lock = ::open(fake.Path("lock/port-0x300.lock").c_str(), O_RDONLY);
    // No lock file is fine, as a run that ends early, such as --help, need not make one. Where it
    // exists, LOCK_NB makes a lock still held fail at once instead of hanging the test.
    QVERIFY(lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) == 0);
    if (lock >= 0) {
        ::close(lock);
    }
}

// No window is needed, so the test runs without a display.
QTEST_GUILESS_MAIN(AttachTest)
#include "tst_attach.moc"
