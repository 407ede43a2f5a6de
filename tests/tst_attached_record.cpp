// dio-loopback-attach's record of attached cards: believed only where the kernel's state bears
// it out and made again from that state where it says which node runs a card; kept in a folder
// reached without following a link, written whole through a rename; one run at a time.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "attach/attached_record.h"
#include "card/linux/rights/card_allow_list.h"

namespace {

// "0300-0303 0304-0307" (each an 8255 range), or with a name: "0300-0303:parport0".
std::vector<PortHolder> Holders(const QString& text) {
    std::vector<PortHolder> holders;
    for (const QString& range : text.split(' ', Qt::SkipEmptyParts)) {
        // Only the first colon parts range from name: "0300-0303:parport0" gives 0x300, 0x303 and
        // "parport0", and a name with colons of its own stays whole.
        const QString span = range.section(':', 0, 0);
        const QString name = range.contains(':') ? range.section(':', 1) : "8255";
        holders.push_back({span.section('-', 0, 0).toUInt(nullptr, 16),
                           span.section('-', 1).toUInt(nullptr, 16), name.toStdString()});
    }
    return holders;
}

// "0:8255 1:8255_pci": the attached devices, minor and driver.
std::vector<ComediDevice> Devices(const QString& text) {
    std::vector<ComediDevice> devices;
    for (const QString& device : text.split(' ', Qt::SkipEmptyParts)) {
        // Board name and the last number are the same for each device; the rows tell devices apart
        // by minor and driver alone.
        devices.push_back(
            {device.section(':', 0, 0).toInt(), device.section(':', 1).toStdString(), "board", 2});
    }
    return devices;
}

// "0x300=/dev/comedi0 0x310=/dev/comedi1".
std::map<uint32_t, std::string> Record(const QString& text) {
    std::map<uint32_t, std::string> record;
    for (const QString& entry : text.split(' ', Qt::SkipEmptyParts)) {
        // Base 16 accepts the "0x" in front. A base given twice would keep the later node, as the
        // map holds one node for each base.
        record[entry.section('=', 0, 0).toUInt(nullptr, 16)] = entry.section('=', 1).toStdString();
    }
    return record;
}

// The reverse of Record(). The map is sorted by base, so expected texts must list the lower base
// first.
QString Text(const std::map<uint32_t, std::string>& record) {
    QStringList entries;
    for (const auto& [base, node] : record) {
        entries << "0x" + QString::number(base, 16) + "=" + QString::fromStdString(node);
    }
    return entries.join(' ');
}

}  // namespace

// checked() and chipsHeld() work on kernel state given as short texts and touch no files. The
// others use real folders, links and locks in a temporary folder, with the test's own user in
// root's place. Qt Test calls each slot ending in _data first and then its partner once for every
// row.
class AttachedRecordTest : public QObject {
    Q_OBJECT
  private slots:
    void checked_data();
    void checked();
    void chipsHeld_data();
    void chipsHeld();
    void folder_data();
    void folder();
    void recordWrittenWhole();
    void recordRead_data();
    void recordRead();
    void oneRunAtATime();
};

// Each row gives a record and the kernel's state, then the four parts of the answer: entries
// believed, entries dropped with a reason, entries made again, and cards whose ports are held but
// whose node cannot be told.
void AttachedRecordTest::checked_data() {
    QTest::addColumn<QString>("recorded");
    QTest::addColumn<QString>("devices");  // /proc/comedi
    QTest::addColumn<QString>("holders");  // /proc/ioports, as root reads it
    QTest::addColumn<QString>("bases");    // this run's cards
    QTest::addColumn<QString>("believed");
    // Parts of the reasons, in order; their number must match exactly.
    QTest::addColumn<QStringList>("dropped");
    QTest::addColumn<QString>("rebuilt");
    QTest::addColumn<QString>("unplaced");  // base=node,node ...
    // Two cards, at 0x300 and 0x310, each with two chips of four ports.
    const QString two = "0300-0303 0304-0307 0310-0313 0314-0317";
    QTest::newRow("as the kernel has it")
        << "0x300=/dev/comedi0 0x310=/dev/comedi1"
        << "0:8255 1:8255" << two << "0x300 0x310"
        << "0x300=/dev/comedi0 0x310=/dev/comedi1" << QStringList{} << ""
        << "";
    // With no port held either, the card simply counts as not attached: nothing is made again and
    // nothing is unplaced.
    QTest::newRow("a node detached since")
        << "0x300=/dev/comedi0"
        << ""
        << ""
        << "0x300"
        << "" << QStringList{"0x300 /dev/comedi0: /dev/comedi0 is not attached to the 8255 driver"}
        << ""
        << "";
    // The minor matches but the driver does not, and a node run by another driver cannot be this
    // card's.
    QTest::newRow("a node another driver runs now")
        << "0x300=/dev/comedi0"
        << "0:ni_pcimio"
        << ""
        << "0x300"
        << "" << QStringList{"/dev/comedi0 is not attached to the 8255 driver"} << ""
        << "";
    // comedi0 re-attached by hand at 0x320: the 8255 driver holds nothing at 0x300.
    QTest::newRow("a node re-attached at another base")
        << "0x300=/dev/comedi0"
        << "0:8255"
        << "0320-0323 0324-0327"
        << "0x300"
        << "" << QStringList{"0x300 /dev/comedi0: the 8255 driver does not hold 0x300-0x307"} << ""
        << "";
    // One node cannot run two cards and nothing tells which entry is right, so both are dropped.
    // The ports of both are held, though, so both cards end up unplaced, with the one 8255 node as
    // candidate for each.
    QTest::newRow("one node for two cards")
        << "0x300=/dev/comedi0 0x310=/dev/comedi0"
        << "0:8255" << two << "0x300 0x310"
        << ""
        << QStringList{"0x300 /dev/comedi0: it names /dev/comedi0 for another card too",
                       "0x310 /dev/comedi0: it names /dev/comedi0 for another card too"}
        << ""
        << "0x300=/dev/comedi0 0x310=/dev/comedi0";
    // One card held and one 8255 device leave a single possible pairing, so the entry can be made
    // again.
    QTest::newRow("lost, one card") << ""
                                    << "0:8255"
                                    << "0300-0303 0304-0307"
                                    << "0x300"
                                    << "0x300=/dev/comedi0" << QStringList{} << "0x300 /dev/comedi0"
                                    << "";
    // The entry for 0x310 is believed and uses up /dev/comedi1; that leaves only /dev/comedi0 for
    // 0x300.
    QTest::newRow("lost, one of two cards")
        << "0x310=/dev/comedi1"
        << "0:8255 1:8255" << two << "0x300 0x310"
        << "0x300=/dev/comedi0 0x310=/dev/comedi1" << QStringList{} << "0x300 /dev/comedi0"
        << "";
    // The kernel does not say which device holds which ports.
    QTest::newRow("lost, two cards")
        << ""
        << "0:8255 1:8255" << two << "0x300 0x310"
        << "" << QStringList{} << ""
        << "0x300=/dev/comedi0,/dev/comedi1 0x310=/dev/comedi0,/dev/comedi1";
    // Only 0x300 is in this run, but the ranges at 0x310 show another 8255 card. Either node could
    // be the one at 0x300, so none is chosen.
    QTest::newRow("lost, and another device attached by hand elsewhere")
        << ""
        << "0:8255 1:8255" << two << "0x300"
        << "" << QStringList{} << ""
        << "0x300=/dev/comedi0,/dev/comedi1";
    // An 8255 device without an entry is not enough: the driver must hold the card's own ports
    // before a node is considered for it.
    QTest::newRow("a card not attached yet") << ""
                                             << "0:8255"
                                             << "0320-0323 0324-0327"
                                             << "0x300"
                                             << "" << QStringList{} << ""
                                             << "";
    // The ports are held, but by a name other than 8255, so the free 8255 device is not matched
    // with the card.
    QTest::newRow("its ports held by another driver") << ""
                                                      << "0:8255"
                                                      << "0300-0307:parport0"
                                                      << "0x300"
                                                      << "" << QStringList{} << ""
                                                      << "";
    // 0x320 is not among this run's bases, but the kernel's state bears the entry out, so it is
    // kept and not lost when the record is next written.
    QTest::newRow("a record of a card of an earlier run's command line")
        << "0x320=/dev/comedi0"
        << "0:8255"
        << "0320-0323 0324-0327"
        << "0x300"
        << "0x320=/dev/comedi0" << QStringList{} << ""
        << "";
}

// Turns the row's texts into the types CheckRecord takes, and its answer back into texts, so that
// a failing comparison prints readable values.
void AttachedRecordTest::checked() {
    QFETCH(QString, recorded);
    QFETCH(QString, devices);
    QFETCH(QString, holders);
    QFETCH(QString, bases);
    QFETCH(QString, believed);
    QFETCH(QStringList, dropped);
    QFETCH(QString, rebuilt);
    QFETCH(QString, unplaced);
    std::vector<uint32_t> runBases;
    for (const QString& base : bases.split(' ', Qt::SkipEmptyParts)) {
        runBases.push_back(base.toUInt(nullptr, 16));
    }
    CheckedRecord checked =
        CheckRecord(Record(recorded), Devices(devices), Holders(holders), runBases);
    QCOMPARE(Text(checked.record), believed);
    // Compared before the loop, which indexes `dropped` of the answer by the row's count; it also
    // catches a reason too many.
    QCOMPARE(checked.dropped.size(), static_cast<size_t>(dropped.size()));
    for (qsizetype i = 0; i < dropped.size(); ++i) {
        QVERIFY2(QString::fromStdString(checked.dropped[i]).contains(dropped[i]),
                 checked.dropped[i].c_str());
    }
    QStringList rebuiltText;
    for (const auto& entry : checked.rebuilt) {
        rebuiltText << QString::fromStdString(entry);
    }
    // More than one entry would be joined by a space, the same space that parts base and node.
    QCOMPARE(rebuiltText.join(' '), rebuilt);
    QStringList unplacedText;
    // Candidates are joined by commas, so two nodes for 0x300 read
    // "0x300=/dev/comedi0,/dev/comedi1".
    for (const auto& [base, nodes] : checked.unplaced) {
        QStringList names;
        for (const auto& node : nodes) {
            names << QString::fromStdString(node);
        }
        unplacedText << "0x" + QString::number(base, 16) + "=" + names.join(',');
    }
    QCOMPARE(unplacedText.join(' '), unplaced);
}

// The card asked about is at 0x300 in each row, so it counts as held only by the 8255 ranges
// 0300-0303 and 0304-0307 together.
void AttachedRecordTest::chipsHeld_data() {
    QTest::addColumn<QString>("holders");
    QTest::addColumn<bool>("held");
    QTest::newRow("both chips") << "0300-0303 0304-0307" << true;
    QTest::newRow("the first chip only") << "0300-0303" << false;
    QTest::newRow("the second chip only") << "0304-0307" << false;
    // A card at 0x2fc has its second chip at 0x300. That range alone must not pass for the first
    // chip of a card at 0x300, whose second would be at 0x304.
    QTest::newRow("a card four ports below") << "02fc-02ff 0300-0303" << false;
    QTest::newRow("another driver's") << "0300-0303:parport0 0304-0307:parport0" << false;
    // The right ports in a single range of eight do not count: each chip must have a range of its
    // own.
    QTest::newRow("one range over both") << "0300-0307" << false;
}

void AttachedRecordTest::chipsHeld() {
    QFETCH(QString, holders);
    QFETCH(bool, held);
    QCOMPARE(ChipsHeldAt(Holders(holders), 0x300), held);
}

// `made` is a word for a special state, an octal mode for the folder itself, or "run " and a mode
// for the folder above it. An empty refusal means the folder must be accepted.
void AttachedRecordTest::folder_data() {
    QTest::addColumn<QString>("made");  // how {dir}/run/dio-loopback was left
    QTest::addColumn<QString>("refusal");
    QTest::newRow("missing: made") << "missing"
                                   << "";
    QTest::newRow("the owner's, 0755") << "0755"
                                       << "";
    QTest::newRow("a link to a folder")
        << "link"
        << "{dir}/run/dio-loopback is a symbolic link, which is not followed; as root: rm "
           "{dir}/run/dio-loopback (the next run makes the folder)";
    QTest::newRow("a link on the way") << "link on the way"
                                       << "{dir}/run is a symbolic link, which is not followed";
    QTest::newRow("a file") << "file"
                            << "{dir}/run/dio-loopback is not a folder";
    // 0775 differs from the accepted 0755 only in the group's write bit, and that alone is enough
    // to refuse.
    QTest::newRow("writable by its group")
        << "0775"
        << "{dir}/run/dio-loopback may be written by others than {owner} (mode 0775), so it is "
           "not used; as root: rm -rf {dir}/run/dio-loopback (the next run makes it again)";
    // The sticky bit does not help the last folder: others could still create files in it, beside
    // the record.
    QTest::newRow("sticky and writable by everyone")
        << "1777"
        << "{dir}/run/dio-loopback may be written by others than {owner} (mode 1777)";
    QTest::newRow("on the way, writable by everyone")
        << "run 0777"
        << "{dir}/run may be written by others than {owner} (mode 0777), so it is not used";
    // On the way, sticky is enough: others may add entries there but cannot rename or remove one
    // that is not theirs. Without the bit, as in the row above, they could swap the folder for
    // their own.
    QTest::newRow("on the way, sticky and writable by everyone") << "run 1777"
                                                                 << "";
    QTest::newRow("another user's")
        << "other owner"
        << "is owned by user {uid}, not user {other}, so it is not used";
}

// The record's folder as systemd-tmpfiles checks a path: no link followed, owner and mode
// checked at every step. The test's own user stands for root.
void AttachedRecordTest::folder() {
    QFETCH(QString, made);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    const QString run = dir.filePath("run");
    const QString folder = run + "/dio-loopback";
    QVERIFY(QDir().mkpath(run));
    // mkpath is subject to the umask, so the mode is set outright; otherwise a loose umask could
    // have "run" refused in rows about something else.
    QCOMPARE(::chmod(run.toLocal8Bit().constData(), 0755), 0);
    uid_t owner = ::geteuid();
    if (made == "link") {
        QVERIFY(QDir().mkpath(dir.filePath("elsewhere")));
        QVERIFY(QFile::link(dir.filePath("elsewhere"), folder));
    } else if (made == "link on the way") {
        // The real "run" has to go first, as a link cannot be made over an existing folder.
        QVERIFY(QDir(run).removeRecursively());
        QVERIFY(QDir().mkpath(dir.filePath("elsewhere")));
        QVERIFY(QFile::link(dir.filePath("elsewhere"), run));
    } else if (made == "file") {
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (made.startsWith("run ")) {
        // mid(4) skips "run ", so "run 1777" gives the mode 01777. The inner folder is not made
        // here, so the accepted row also has it created below a sticky folder.
        QCOMPARE(::chmod(run.toLocal8Bit().constData(), made.mid(4).toUInt(nullptr, 8)), 0);
    } else if (made != "missing") {
        QVERIFY(QDir().mkpath(folder));
        // "other owner" is no number, so it gets the accepted mode 0755 and only the owner is left
        // to refuse.
        QCOMPARE(::chmod(folder.toLocal8Bit().constData(),
                         made == "other owner" ? 0755 : made.toUInt(nullptr, 8)),
                 0);
        // Giving a folder away takes root, so the expected owner is moved instead: a folder of
        // user 1000 is checked against user 1001.
        if (made == "other owner") {
            owner += 1;
        }
    }
    const mode_t umask = ::umask(077);  // a made folder is 0755 all the same
    Result<OpenFolder> opened = OpenOwnFolder(RealCardHost().calls, folder.toStdString(), owner);
    ::umask(umask);
    if (refusal.isEmpty()) {
        QVERIFY2(opened.ok(), opened.failure.error.c_str());
        struct stat info {};
        QCOMPARE(::stat(folder.toLocal8Bit().constData(), &info), 0);
        // Only a folder that the call made itself must come out as 0755, despite the umask of 077;
        // the other accepted rows set their own modes.
        if (made == "missing") {
            QCOMPARE(info.st_mode & 07777, 0755u);
        }
        QCOMPARE(opened.value->path(), folder.toStdString());
        return;
    }
    QVERIFY(!opened.ok());
    // The messages say "root" for user 0 and "user N" for others, so the test can run as either.
    const QString ownerName =
        ::geteuid() == 0 ? QString("root") : "user " + QString::number(::geteuid());
    // The order matters: "others than user 1000" must be replaced before the plain "user 1000",
    // which would otherwise break it up. The last step finds something only where the owner was
    // moved.
    const QString error = QString::fromStdString(opened.failure.error)
                              .replace(dir.path(), "{dir}")
                              .replace("others than " + ownerName, "others than {owner}")
                              .replace("user " + QString::number(::geteuid()), "user {uid}")
                              .replace("user " + QString::number(owner), "user {other}");
    QVERIFY2(error.contains(refusal), qPrintable(error));
    // Nothing may have been made through a link. Where the row made no such folder, this holds by
    // itself.
    QVERIFY(QDir(dir.filePath("elsewhere")).isEmpty());
}

// Written whole through a rename, 0644 whatever the umask; a link left where the temporary file
// goes is replaced, not followed.
void AttachedRecordTest::recordWrittenWhole() {
    // Sets up a link at the temporary name and a tight umask, writes two entries, then checks the
    // bytes, the mode, the link's target and that the record reads back the same.
    QTemporaryDir dir;
    Result<OpenFolder> folder =
        OpenOwnFolder(RealCardHost().calls, dir.path().toStdString(), ::geteuid());
    QVERIFY2(folder.ok(), folder.failure.error.c_str());
    QFile precious(dir.filePath("precious"));
    QVERIFY(precious.open(QIODevice::WriteOnly));
    precious.write("keep me\n");
    precious.close();
    // Opening "attached.new" through this link would overwrite "precious"; its content is compared
    // at the end to show that it did not.
    QVERIFY(QFile::link(dir.filePath("precious"), dir.filePath("attached.new")));
    // Under 077 a plainly created file would have at most mode 0600, so the mode checked below
    // must have been set on purpose.
    const mode_t umask = ::umask(077);
    std::optional<Failure> failed =
        WriteRecord(*folder.value, "attached", {{0x300, "/dev/comedi0"}, {0x310, "/dev/comedi1"}});
    ::umask(umask);
    QVERIFY2(!failed, failed ? failed->error.c_str() : "");
    QFile record(dir.filePath("attached"));
    QVERIFY(record.open(QIODevice::ReadOnly));
    // Exact bytes: one heading line, then the entries by rising base, each ended by a newline.
    QCOMPARE(record.readAll(),
             QByteArray("# Written by dio-loopback-attach: each card it attached, and its node.\n"
                        "0x300 /dev/comedi0\n0x310 /dev/comedi1\n"));
    // Of the three bits picked out, only reading by others may be set.
    QCOMPARE(record.permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::WriteGroup),
             QFile::ReadOther);
    // The rename takes the temporary name away; a copy would leave it behind.
    QVERIFY(!QFile::exists(dir.filePath("attached.new")));
    QVERIFY(precious.open(QIODevice::ReadOnly));
    QCOMPARE(precious.readAll(), QByteArray("keep me\n"));
    Result<std::string> read = ReadOwnFile(*folder.value, "attached", ::geteuid());
    QVERIFY2(read.ok(), read.failure.error.c_str());
    // The heading line is skipped in parsing, so what is read equals what was written.
    QCOMPARE(ParseAttachedRecord(*read.value),
             (std::map<uint32_t, std::string>{{0x300, "/dev/comedi0"}, {0x310, "/dev/comedi1"}}));
}

// Each row must be refused; recordWrittenWhole() covers a record that can be read.
void AttachedRecordTest::recordRead_data() {
    QTest::addColumn<QString>("made");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("missing") << "missing"
                             << "cannot open {dir}/attached (No such file or directory)";
    QTest::newRow("a link") << "link"
                            << "{dir}/attached is a symbolic link, which is not followed";
    QTest::newRow("writable by its group") << "0664"
                                           << "{dir}/attached may be written by others (mode 0664)";
    QTest::newRow("a folder") << "folder"
                              << "{dir}/attached is not a regular file";
}

void AttachedRecordTest::recordRead() {
    QFETCH(QString, made);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    const QString path = dir.filePath("attached");
    if (made == "link") {
        // "other" does not exist, so following the link would report a missing file; the row
        // expects the link itself to be named.
        QVERIFY(QFile::link(dir.filePath("other"), path));
    } else if (made == "folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (made != "missing") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("0x300 /dev/comedi0\n");
        file.close();
        // Set after writing, so that 0664 does not lose its group write bit to the umask.
        QCOMPARE(::chmod(path.toLocal8Bit().constData(), made.toUInt(nullptr, 8)), 0);
    }
    Result<OpenFolder> folder =
        OpenOwnFolder(RealCardHost().calls, dir.path().toStdString(), ::geteuid());
    QVERIFY2(folder.ok(), folder.failure.error.c_str());
    Result<std::string> read = ReadOwnFile(*folder.value, "attached", ::geteuid());
    QVERIFY(!read.ok());
    // ENOENT is kept for a missing record, so a caller can tell "no record yet" from a record it
    // must refuse. A link to nothing must not report it.
    QCOMPARE(read.failure.errnum == ENOENT, made == "missing");
    const QString error = QString::fromStdString(read.failure.error).replace(dir.path(), "{dir}");
    QVERIFY2(error.contains(refusal), qPrintable(error));
}

// A second run waits for the first, and is told whom it waits for; then it holds the lock, its
// PID in the file.
void AttachedRecordTest::oneRunAtATime() {
    QTemporaryDir dir;
    Result<OpenFolder> folder =
        OpenOwnFolder(RealCardHost().calls, dir.path().toStdString(), ::geteuid());
    QVERIFY2(folder.ok(), folder.failure.error.c_str());
    const std::string lock = dir.filePath("attach.lock").toStdString();
    // This descriptor plays the first run. flock works per open file, so LockRun's own opening of
    // the file meets it as a stranger's lock even within one process.
    int first = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(first >= 0 && ::flock(first, LOCK_EX | LOCK_NB) == 0);
    // The PID is read from the file for the message, so 977 need not be a real process.
    QCOMPARE(::pwrite(first, "977\n", 4, 0), ssize_t{4});
    std::vector<std::string> said;
    // The callback is called while the lock is still held. It closes the only descriptor that
    // holds it, and so ends the wait; without that, the call would have nothing to wake it.
    std::optional<Failure> failed =
        LockRun(*folder.value, "attach.lock", [&said, &first](const std::string& text) {
            said.push_back(text);
            ::close(first);  // the first run ends
            // Marks the descriptor as closed.
            first = -1;
        });
    QVERIFY2(!failed, failed ? failed->error.c_str() : "");
    QCOMPARE(said, std::vector<std::string>{
                       "waiting for the run of PID 977, which is attaching cards now"});
    // Opened afresh, as only a separate opening can show whether the lock is held.
    int third = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    QVERIFY(third >= 0);
    QCOMPARE(::flock(third, LOCK_EX | LOCK_NB), -1);  // held by this run now
    // At most 15 bytes are read into 16 zeroed ones, so the text stays terminated.
    char pid[16] = {};
    QVERIFY(::pread(third, pid, sizeof pid - 1, 0) > 0);
    // Compared whole, so nothing of the earlier "977" may remain: writing a shorter PID over it
    // without cutting the file would leave its last characters behind.
    QCOMPARE(QByteArray(pid), QByteArray::number(::getpid()) + "\n");
    ::close(third);
}

// Only files and locks are used, so no display is needed.
QTEST_GUILESS_MAIN(AttachedRecordTest)
#include "tst_attached_record.moc"
