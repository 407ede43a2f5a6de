// One program at a time on a real card: the card's lock, taken before the way to its ports and
// held while the port library uses the card. A second program is refused and told who holds it.
// Two port libraries in one process stand for two programs: flock locks belong to each opening
// of the file, so they exclude each other just as two processes do.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include "card/card_access.h"
#include "card/card_io.h"
#include "card/linux/rights/card_lock.h"
#include "card/linux/start/real_card.h"
#include "card/port_library.h"
#include "diagnose/diagnose_command.h"
#include "tests/fake_machine.h"
#include "tests/stderr_capture.h"

// Runs the lock code against a fake machine whose lock files are real files in a folder of its
// own, so flock really decides who gets a card. A case makes one holder, tries a second claim on
// overlapping or neighbouring ports, then checks the ports, the recorded calls and the message. A
// claim lasts as long as its CardAccess, or the port library, keeps it, so the cases hold these in
// named variables and clear the recorded calls between the two attempts. Settings changed on the
// fake after Host() still reach the host made from it.
class CardLockTest : public QObject {
    Q_OBJECT
  private slots:
    // Qt Test runs this after each data row. The port library is shared by the whole process, so a
    // card opened in one row would otherwise still be open in the next.
    void cleanup() { ResetPortLibrary(); }
    void secondProgramRefused_data();
    void secondProgramRefused();
    void otherCardsAreFree_data();
    void otherCardsAreFree();
    void releasedWithTheCard();
    void diagnosisRefusedWithStatus2();
    void holderShownNeverTrusted_data();
    void holderShownNeverTrusted();
    void lockFolder_data();
    void lockFolder();
    void untrustedLockFileRefused_data();
    void untrustedLockFileRefused();
    void lockFileOfAnotherUser();
};

// A card takes eight ports from its base, with one lock file for each port, claimed upwards. Two
// bases clash when they are fewer than eight apart, and the message names the lowest port that
// both cover.
void CardLockTest::secondProgramRefused_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("heldPort");  // the first of the second card's ports already held
    QTest::newRow("same setting") << "0x300"
                                  << "0x300"
                                  << "0x300";
    // 768 is 0x300. The lock file is named from the number, in hex, while the message quotes the
    // setting as it was typed.
    QTest::newRow("same card, written in decimal") << "0x300"
                                                   << "768"
                                                   << "0x300";
    // The same chips named by a base a few ports off.
    QTest::newRow("the second chip's base") << "0x300"
                                            << "0x304"
                                            << "0x304";
    QTest::newRow("one port on") << "0x300"
                                 << "0x301"
                                 << "0x301";
    QTest::newRow("seven ports on") << "0x300"
                                    << "0x307"
                                    << "0x307";
    // 0x2f9 covers 0x2f9 to 0x300, so seven locks succeed and just the last port meets the holder.
    QTest::newRow("seven ports before") << "0x300"
                                        << "0x2f9"
                                        << "0x300";
    // The holder has 0x303 to 0x30a. The second program gets 0x300, 0x301 and 0x302 before 0x303
    // stops it.
    QTest::newRow("held at an odd base") << "0x303"
                                         << "0x300"
                                         << "0x303";
}

void CardLockTest::secondProgramRefused() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, heldPort);
    FakeMachine fake;
    fake.uid = fake.euid = 0;
    fake.rawIo = true;
    CardHost host = fake.Host();
    // The first holder goes through the process-wide port library and the second through its own
    // CardAccess, so the two claims open the lock files separately.
    OpenPortLibraryFromSettings({first.toStdString(), "ioperm", std::nullopt}, host);
    QVERIFY(OpenKivPort() != 0);
    const QString heldLock = QString::fromStdString(fake.Path("lock/port-")) + heldPort + ".lock";
    QFile lockFile(heldLock);
    QVERIFY(lockFile.open(QIODevice::ReadOnly));
    // The holder leaves its PID and name in the lock file. This line is where the refusal message
    // gets its "PID 4242 (dio-loopback)".
    QCOMPARE(lockFile.readAll(), QByteArray("4242 dio-loopback\n"));
    QCOMPARE(lockFile.permissions() & (QFile::WriteOther | QFile::ReadOther), QFile::Permissions());

    // Opening the first card reached the ports. With the calls cleared, Reached() below speaks of
    // the second attempt alone.
    fake.calls.clear();
    // With a new PID for the second program, the 4242 in the message can only have been read from
    // the lock file.
    fake.pid = 977;
    StderrCapture err;
    CardAccess access = PrepareCardAccess({second.toStdString(), "ioperm", std::nullopt}, host);
    QVERIFY(!access.portsOpen());  // "Can't find the port~"
    QVERIFY(!fake.Reached());
    QCOMPARE(QString::fromStdString(access.message),
             "KIVLIB_CARD=" + second +
                 ": the card is in use by PID 4242 (dio-loopback), which holds port " + heldPort +
                 " (its lock " + heldLock +
                 "); one program at a time may drive a card: end that one first");
    // What the second program took before it met the held port is let go again.
    CardAccess below = PrepareCardAccess({"0x2f8", "ioperm", std::nullopt}, host);
    // The row "seven ports before" gives this check its force: there the refused attempt had
    // locked 0x2f9 to 0x2ff, which this card at 0x2f8 needs too.
    QVERIFY2(below.portsOpen(), below.message.c_str());
    int32_t base = 0;
    // The refusal must not disturb the holder: the port library still gives its base, and
    // SetDirection still writes to the eighth port of that card.
    QVERIFY(GetDevicePortAddress(kCardDeviceSelector, base) != 0);
    SetDirection(base, true);
    QCOMPARE(fake.portValues[static_cast<uint16_t>(base + 7)], uint8_t{0x9B});
}

// The first card holds 0x300 to 0x307. The card at 0x308 starts just above it and the one at 0x2f8
// ends at 0x2ff just below, so a range one port too long at either end would fail here.
void CardLockTest::otherCardsAreFree_data() {
    QTest::addColumn<QString>("second");
    QTest::newRow("the next eight ports") << "0x308";
    QTest::newRow("the eight before") << "0x2f8";
    QTest::newRow("far off") << "0x3e0";
}

void CardLockTest::otherCardsAreFree() {
    QFETCH(QString, second);
    FakeMachine fake;
    fake.uid = fake.euid = 0;
    CardHost host = fake.Host();
    CardAccess first = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
    CardAccess other = PrepareCardAccess({second.toStdString(), "ioperm", std::nullopt}, host);
    QVERIFY2(first.portsOpen() && other.portsOpen(), other.message.c_str());
    // Nor does the simulated card take any lock.
    fake.calls.clear();
    CardAccess simulated = PrepareCardAccess({"sim", std::nullopt, std::nullopt}, host);
    // An empty list asks for more than the absence of a lock: the simulated card makes no recorded
    // call on the host at all.
    QCOMPARE(fake.calls, std::vector<std::string>{});
}

void CardLockTest::releasedWithTheCard() {
    FakeMachine fake;
    fake.uid = fake.euid = 0;
    CardHost host = fake.Host();
    {
        CardAccess first = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
        // The inner block ends the life of this access, and its destruction is what frees the
        // locks for the next claim on the same ports.
        QVERIFY(first.portsOpen());
    }
    CardAccess again = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
    QVERIFY2(again.portsOpen(), again.message.c_str());
    // A way to the ports that cannot be taken does not keep the card locked either.
    again = CardAccess{};
    // The empty access assigned above has dropped the lock first. Otherwise the next attempt would
    // be refused for the lock and never get as far as the EPERM from ioperm.
    fake.iopermErrno = EPERM;
    CardAccess refused = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
    QVERIFY(!refused.portsOpen());
    fake.iopermErrno = 0;
    // The refused access is still alive here, so this succeeds only if the failed attempt itself
    // gave up its locks, without waiting for its destructor.
    CardAccess last = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
    QVERIFY2(last.portsOpen(), last.message.c_str());
}

void CardLockTest::diagnosisRefusedWithStatus2() {
    FakeMachine fake;
    fake.uid = fake.euid = 0;
    CardHost host = fake.Host();
    CardAccess window = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
    QVERIFY(window.portsOpen());
    fake.calls.clear();
    StderrCapture err;
    CommandOutcome outcome = RunDiagnoseCommand({}, [&] {
        // 0x304 to 0x30b overlaps the window's 0x300 to 0x307, so opening the library inside the
        // command meets the lock held outside it.
        OpenPortLibraryFromSettings({"0x304", "ioperm", std::nullopt}, host);
        return true;
    });
    QCOMPARE(outcome.exitStatus, 2);
    QVERIFY(outcome.out.empty());
    QVERIFY(!fake.Reached());
    const QString said = QString::fromStdString(err.Text() + outcome.err);
    // The library may speak on stderr and the command in its outcome. Counting over both texts
    // together makes sure that the user reads the reason once, not twice.
    QCOMPARE(said.count("in use by PID 4242 (dio-loopback)"), 1);
}

void CardLockTest::holderShownNeverTrusted_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("shown");
    // The file holds the single escape byte 0x1b, while the expected text has a backslash and
    // "x1b" spelled out, so printing the message cannot clear the terminal.
    QTest::newRow("a terminal escape for a name")
        << QByteArray("77 \x1b[2Jevil\n") << "in use by PID 77 (\\x1b[2Jevil)";
    QTest::newRow("nothing") << QByteArray()
                             << "in use by another program (its lock file names none)";
    // The text must begin with a number to name a holder. Without one the name is left out as
    // well, but the card is still refused, since the lock decides and not the content.
    QTest::newRow("no PID") << QByteArray("dio-loopback\n") << "its lock file names none";
    // Of the 200 letters 80 are shown, followed by "...", so a lock file cannot flood the message.
    QTest::newRow("a long name") << QByteArray("12 ") + QByteArray(200, 'n')
                                 << "in use by PID 12 (" + QString(80, 'n') + "...)";
}

void CardLockTest::holderShownNeverTrusted() {
    QFETCH(QByteArray, content);
    QFETCH(QString, shown);
    FakeMachine fake;
    fake.uid = fake.euid = 0;
    const std::string path = fake.Path("lock/port-0x302.lock");
    fake.WriteFile("lock/port-0x302.lock", content.toStdString());
    // A bare flock stands in for the other program, so that the row's content stays in the file as
    // written. 0x302 is the third port of the card, and opening to read is enough for an exclusive
    // lock. The descriptor must stay open until the attempt below is over, as closing it frees the
    // lock.
    int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    QVERIFY(holder >= 0 && ::flock(holder, LOCK_EX | LOCK_NB) == 0);
    CardHost host = fake.Host();
    CardAccess access = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
    ::close(holder);
    QVERIFY(!access.portsOpen());
    QVERIFY2(QString::fromStdString(access.message).contains(shown), access.message.c_str());
    // Just printable ASCII, 0x20 to 0x7e, may appear. This also rules out line breaks, and bytes
    // above 0x7f fail whether char is signed or not.
    for (char c : access.message) {
        QVERIFY(c >= 0x20 && c < 0x7F);
    }
}

void CardLockTest::lockFolder_data() {
    QTest::addColumn<uint>("uid");
    QTest::addColumn<bool>("initialNamespace");
    QTest::addColumn<QString>("folder");  // missing, a link, or the mode of the folder
    QTest::addColumn<uint>("owner");
    QTest::addColumn<int>("group");        // the folder's group as lstat shows it; -1: its own
    QTest::addColumn<QString>("refusal");  // empty: the card is reached
    // The shared end of the refusals that a change of owner and mode would cure. {dir} stands for
    // the fake's folder, whose real path differs from run to run.
    const QString fix =
        "; as root: chown root:iocard {dir}/lock && chmod 1770 {dir}/lock; "
        "without a lock the card is not used";
    QTest::newRow("root's, 0755") << 1000u << true << "0755" << 0u << -1 << "";
    // Sticky, as the package and root's run make it; a folder without the sticky bit is still
    // trusted while only root and the group may write it.
    QTest::newRow("root:iocard 1770") << 1000u << true << "1770" << 0u << 109 << "";
    QTest::newRow("root:iocard 0770") << 1000u << true << "0770" << 0u << 109 << "";
    QTest::newRow("missing, root makes it") << 0u << true << "missing" << 0u << -1 << "";
    QTest::newRow("missing, a user")
        << 1000u << true << "missing" << 0u << -1
        << "the folder for the cards' locks, {dir}/lock, does not exist; it is made at boot by "
           "the Debian package (systemd-tmpfiles --create) or by a run as root; without a lock "
           "the card is not used";
    // User ID 0 is not enough to make the folder: outside the initial user namespace the run is
    // treated like a user's and must leave the folder missing.
    QTest::newRow("missing, root of a user namespace")
        << 0u << false << "missing" << 0u << -1 << "{dir}/lock, does not exist";
    // The owner counts even when root itself runs the program, because the owner of a folder can
    // replace the files in it.
    QTest::newRow("a user's")
        << 0u << true << "0755" << 1000u << -1
        << "the folder for the cards' locks, {dir}/lock, is owned by user 1000, not root, so its "
           "locks cannot be trusted" +
               fix;
    // The sticky bit does not help here: it keeps users from removing each other's files, but
    // anyone could still create a port's lock file first and hold it.
    QTest::newRow("world-writable, as /run/lock")
        << 1000u << true << "1777" << 0u << -1
        << "the folder for the cards' locks, {dir}/lock, may be written by everyone (mode 1777), "
           "so its locks cannot be trusted" +
               fix;
    QTest::newRow("writable by another group, sticky")
        << 1000u << true << "1770" << 0u << 100
        << "the folder for the cards' locks, {dir}/lock, may be written by its group 100 (mode "
           "1770), so its locks cannot be trusted" +
               fix;
    QTest::newRow("writable by another group")
        << 1000u << true << "0770" << 0u << 100
        << "the folder for the cards' locks, {dir}/lock, may be written by its group 100 (mode "
           "0770), so its locks cannot be trusted" +
               fix;
    QTest::newRow("a link") << 0u << true << "link" << 0u << -1
                            << "{dir}/lock, is not a folder (a symbolic link is not trusted)";
}

// The locks' folder is root's and the group iocard's alone; anything else is refused, and with
// it the card: a lock another user can hold or fake guards nothing.
void CardLockTest::lockFolder() {
    QFETCH(uint, uid);
    QFETCH(bool, initialNamespace);
    QFETCH(QString, folder);
    QFETCH(uint, owner);
    QFETCH(int, group);
    QFETCH(QString, refusal);
    FakeMachine fake;
    fake.uid = fake.euid = uid;
    fake.rawIo = true;
    fake.initialUserNamespace = initialNamespace;
    fake.folderOwner = owner;
    // 109 plays the group iocard. A folder group of 109 is therefore accepted with write
    // permission, while the rows with 100 are refused.
    fake.lockGroupId = 109;
    fake.ListCards("0x300\n");
    if (group >= 0) {
        fake.folderGroup = static_cast<gid_t>(group);
    }
    const std::string lockDir = fake.Path("lock");
    // The fake comes with a lock folder. It is removed so that each row can put its own kind in
    // that place, or nothing.
    QCOMPARE(::rmdir(lockDir.c_str()), 0);
    if (folder == "link") {
        ::mkdir(fake.Path("elsewhere").c_str(), 0755);
        QCOMPARE(::symlink(fake.Path("elsewhere").c_str(), lockDir.c_str()), 0);
    } else if (folder != "missing") {
        QCOMPARE(::mkdir(lockDir.c_str(), 0700), 0);
        // The umask cuts the mode given to mkdir, so chmod sets it exactly. The text is read as
        // octal: "1770" becomes 01770, the sticky bit included.
        QCOMPARE(::chmod(lockDir.c_str(), folder.toUInt(nullptr, 8)), 0);
    }
    CardHost host = fake.Host();
    StderrCapture err;
    CardAccess access = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
    const QString message =
        QString::fromStdString(fake.Relative(access.message)).replace(fake.dir.path(), "{dir}");
    if (refusal.isEmpty()) {
        QVERIFY2(access.portsOpen() && access.cardFound(), access.message.c_str());
        QVERIFY(fake.Reached());
        if (folder == "missing") {
            // std::search wants these three calls in this order with none between them. The owner
            // is set through the opened folder, not by its path, so it cannot land on something
            // else put under that name meanwhile.
            const std::vector<std::string> made = {"mkdir {dir}/lock 01770", "open {dir}/lock",
                                                   "fchown 0:109"};
            std::string calls;
            for (const auto& call : fake.calls) {
                calls += call + "; ";
            }
            QVERIFY2(std::search(fake.calls.begin(), fake.calls.end(), made.begin(), made.end()) !=
                         fake.calls.end(),
                     calls.c_str());
            struct stat info {};
            QCOMPARE(::stat(lockDir.c_str(), &info), 0);
            // Read from the real folder, this shows that the sticky bit and the group's write
            // permission survived the umask. The mask 07777 drops the file type from st_mode.
            QCOMPARE(info.st_mode & 07777, 01770u);
        }
        return;
    }
    QVERIFY(!access.portsOpen());
    QVERIFY(!fake.Reached());
    QVERIFY2(message.contains("KIVLIB_CARD=0x300: " + refusal) || message.contains(refusal),
             qPrintable(message));
    // A run that may not make the folder must not leave one behind, as it would have the wrong
    // owner and block later runs.
    if (folder == "missing") {
        QVERIFY(!QFileInfo::exists(QString::fromStdString(lockDir)));
    }
}

void CardLockTest::untrustedLockFileRefused_data() {
    // How the lock file of port 0x303 was made: a link, a folder, or MODE[:GROUP].
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("refusal");
    // Two names for one file give a link count of 2. Writing the holder's PID through the lock's
    // name would overwrite the other file.
    QTest::newRow("a hard link to another file")
        << "link"
        << "the lock file {dir}/lock/port-0x303.lock is not a plain file of its own (2 "
           "links to it), so it cannot be trusted";
    // Root's file, but writable by a group that is neither root's nor the folder's.
    QTest::newRow("root's, writable by another group")
        << "0660:100"
        << "the lock file {dir}/lock/port-0x303.lock may be written by others (mode "
           "0660), so it cannot be trusted";
    QTest::newRow("writable by everyone")
        << "0666"
        << "the lock file {dir}/lock/port-0x303.lock may be written by others (mode "
           "0666), so it cannot be trusted";
    // "Is a directory" is the system's text for EISDIR, which open gives when a directory is
    // opened for writing.
    QTest::newRow("a folder") << "folder"
                              << "cannot open the lock file {dir}/lock/port-0x303.lock (Is a "
                                 "directory); without a lock the card is not used";
}

void CardLockTest::untrustedLockFileRefused() {
    QFETCH(QString, file);
    QFETCH(QString, refusal);
    FakeMachine fake;
    fake.uid = fake.euid = 0;
    const std::string path = fake.Path("lock/port-0x303.lock");
    if (file == "link") {
        fake.WriteFile("precious", "keep me\n");
        QCOMPARE(::link(fake.Path("precious").c_str(), path.c_str()), 0);
    } else if (file == "folder") {
        QCOMPARE(::mkdir(path.c_str(), 0755), 0);
    } else {
        fake.WriteFile("lock/port-0x303.lock", "");
        // "0660:100" splits at the colon: the part before it is the mode in octal, 0660, and the
        // part after it is the group in decimal, 100. "0666" has no second part and leaves the
        // group alone.
        QCOMPARE(::chmod(path.c_str(), file.section(':', 0, 0).toUInt(nullptr, 8)), 0);
        if (file.contains(':')) {
            // The folder gets the trusted group, so it passes its own check and the refusal can
            // only come from the file's group.
            fake.folderGroup = fake.lockGroupId = 109;
            fake.fileGroups[path] = file.section(':', 1).toUInt();
        }
    }
    CardHost host = fake.Host();
    CardAccess access = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
    QVERIFY(!access.portsOpen());
    QVERIFY(!fake.Reached());
    const QString message =
        QString::fromStdString(access.message).replace(fake.dir.path(), "{dir}");
    QVERIFY2(message.contains(refusal), qPrintable(message));
    // The refusal has to come before anything is written, so the file behind the link keeps its
    // content.
    if (file == "link") {
        QFile precious(QString::fromStdString(fake.Path("precious")));
        QVERIFY(precious.open(QIODevice::ReadOnly));
        QCOMPARE(precious.readAll(), QByteArray("keep me\n"));
    }
    // The ports before it were let go again: a card beside it is free.
    CardAccess before = PrepareCardAccess({"0x2f8", "ioperm", std::nullopt}, host);
    QVERIFY2(before.portsOpen(), before.message.c_str());
}

// A lock file that this user may only read still locks: flock needs no write permission. Root
// may write any file, so under root (as CI runs the suite) the case runs as another user, nobody,
// through setpriv, as the real-kernel cases run the bench user.
void CardLockTest::lockFileOfAnotherUser() {
    // The child is this same program, told by its last argument to run just this case. Its user ID
    // is 65534, so it skips this branch and does not start a further child.
    if (::geteuid() == 0) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TMPDIR", "/tmp");  // where nobody may make the case's folder
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start("setpriv",
                    {"--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", "--",
                     QCoreApplication::applicationFilePath(), "lockFileOfAnotherUser"});
        QVERIFY2(child.waitForFinished(60000), "setpriv did not end");
        const QString output = QString::fromLocal8Bit(child.readAll());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 qPrintable(output));
        // A skipped case also ends with exit code 0, so the PASS line is needed to prove that the
        // child really ran the checks.
        QVERIFY2(output.contains("PASS   : CardLockTest::lockFileOfAnotherUser()"),
                 qPrintable(output));
        return;
    }
    FakeMachine fake;
    // The fake claims to be root, so the folder and file pass the ownership checks, while the real
    // process has no right to write the file. The real rights are what access() tests below.
    fake.uid = fake.euid = 0;
    fake.WriteFile("lock/port-0x300.lock", "1 old\n");
    QVERIFY(::chmod(fake.Path("lock/port-0x300.lock").c_str(), 0444) == 0);
    if (::access(fake.Path("lock/port-0x300.lock").c_str(), W_OK) == 0) {
        QSKIP("this user may write any file (root): the case cannot be made here");
    }
    CardHost host = fake.Host();
    CardAccess first = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
    QVERIFY2(first.portsOpen(), first.message.c_str());
    CardAccess second = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
    QVERIFY(!second.portsOpen());
    // The read-only file still says "1 old", because the first holder could not put its own PID
    // there. Only the fact of the refusal is checked, not who is named.
    QVERIFY(QString::fromStdString(second.message).contains("in use by"));
}

// This main needs no display, makes the QCoreApplication that applicationFilePath relies on, and
// lets the command line pick a single case. The moc file follows because the Q_OBJECT class is
// defined in this source and not in a header.
QTEST_GUILESS_MAIN(CardLockTest)
#include "tst_card_lock.moc"
