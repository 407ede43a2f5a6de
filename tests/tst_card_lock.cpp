// One program at a time on a real card: the card's lock, taken before the way to its ports and
// held while the port library uses the card. A second program is refused and told who holds it.
// Two port libraries in one process stand for two programs: flock locks belong to each opening
// of the file, so they exclude each other just as two processes do.
#include <sys/file.h>

#include <QFile>
#include <QTest>

#include "card/card_access.h"
#include "card/card_io.h"
#include "card/linux/card_lock.h"
#include "card/linux/real_card.h"
#include "card/port_library.h"
#include "diagnose/diagnose_command.h"
#include "tests/fake_machine.h"
#include "tests/stderr_capture.h"

class CardLockTest : public QObject {
    Q_OBJECT
  private slots:
    void cleanup() { ResetPortLibrary(); }
    void secondProgramRefused_data();
    void secondProgramRefused();
    void otherCardsAreFree();
    void releasedWithTheCard();
    void diagnosisRefusedWithStatus2();
    void holderShownNeverTrusted_data();
    void holderShownNeverTrusted();
    void noLockFolder();
    void linkedLockFileIsNotWritten();
    void lockFileOfAnotherUser();
};

void CardLockTest::secondProgramRefused_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::newRow("same setting") << "0x300"
                                  << "0x300";
    QTest::newRow("same card, written in decimal") << "0x300"
                                                   << "768";
}

void CardLockTest::secondProgramRefused() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    FakeMachine fake;
    fake.uid = fake.euid = 0;
    fake.rawIo = true;
    CardHost host = fake.Host();
    OpenPortLibraryFromSettings({first.toStdString(), "ioperm", std::nullopt}, host);
    QVERIFY(OpenKivPort() != 0);
    QFile lockFile(QString::fromStdString(fake.Path("lock/dio-loopback-card-0x300.lock")));
    QVERIFY(lockFile.open(QIODevice::ReadOnly));
    QCOMPARE(lockFile.readAll(), QByteArray("4242 dio-loopback\n"));
    QCOMPARE(lockFile.permissions() & QFile::WriteOther, QFile::WriteOther);

    fake.calls.clear();
    fake.pid = 977;
    StderrCapture err;
    CardAccess access = PrepareCardAccess({second.toStdString(), "ioperm", std::nullopt}, host);
    QVERIFY(!access.portsOpen());  // "Can't find the port~"
    QVERIFY(!fake.Reached());
    QVERIFY2(QString::fromStdString(access.message)
                 .contains("KIVLIB_CARD=" + second +
                           ": the card is in use by PID 4242 (dio-loopback) (it holds the lock " +
                           QString::fromStdString(fake.Path("lock/dio-loopback-card-0x300.lock")) +
                           "); one program at a time may drive a card"),
             access.message.c_str());
    // The first program's card still works.
    int32_t base = 0;
    QVERIFY(GetDevicePortAddress(kCardDeviceSelector, base) != 0);
    SetDirection(base, true);
    QCOMPARE(fake.portValues[0x307], uint8_t{0x9B});
}

void CardLockTest::otherCardsAreFree() {
    FakeMachine fake;
    fake.uid = fake.euid = 0;
    CardHost host = fake.Host();
    CardAccess first = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
    CardAccess second = PrepareCardAccess({"0x308", "ioperm", std::nullopt}, host);
    QVERIFY2(first.portsOpen() && second.portsOpen(), second.message.c_str());
    // Nor does the simulated card take any lock.
    fake.calls.clear();
    CardAccess simulated = PrepareCardAccess({"sim", std::nullopt, std::nullopt}, host);
    QCOMPARE(fake.calls, std::vector<std::string>{});
}

void CardLockTest::releasedWithTheCard() {
    FakeMachine fake;
    fake.uid = fake.euid = 0;
    CardHost host = fake.Host();
    {
        CardAccess first = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
        QVERIFY(first.portsOpen());
    }
    CardAccess again = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
    QVERIFY2(again.portsOpen(), again.message.c_str());
    // A way to the ports that cannot be taken does not keep the card locked either.
    again = CardAccess{};
    fake.iopermErrno = EPERM;
    CardAccess refused = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
    QVERIFY(!refused.portsOpen());
    fake.iopermErrno = 0;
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
        OpenPortLibraryFromSettings({"0x300", "ioperm", std::nullopt}, host);
        return true;
    });
    QCOMPARE(outcome.exitStatus, 2);
    QVERIFY(outcome.out.empty());
    QVERIFY(!fake.Reached());
    const QString said = QString::fromStdString(err.Text() + outcome.err);
    QCOMPARE(said.count("in use by PID 4242 (dio-loopback)"), 1);
}

void CardLockTest::holderShownNeverTrusted_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("shown");
    QTest::newRow("a terminal escape for a name")
        << QByteArray("77 \x1b[2Jevil\n") << "in use by PID 77 (\\x1b[2Jevil)";
    QTest::newRow("nothing") << QByteArray()
                             << "in use by another program (its lock file names none)";
    QTest::newRow("no PID") << QByteArray("dio-loopback\n") << "its lock file names none";
    QTest::newRow("a long name") << QByteArray("12 ") + QByteArray(200, 'n')
                                 << "in use by PID 12 (" + QString(80, 'n') + "...)";
}

void CardLockTest::holderShownNeverTrusted() {
    QFETCH(QByteArray, content);
    QFETCH(QString, shown);
    FakeMachine fake;
    fake.uid = fake.euid = 0;
    const std::string path = fake.Path("lock/dio-loopback-card-0x300.lock");
    fake.WriteFile("lock/dio-loopback-card-0x300.lock", content.toStdString());
    int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    QVERIFY(holder >= 0 && ::flock(holder, LOCK_EX | LOCK_NB) == 0);
    CardHost host = fake.Host();
    CardAccess access = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
    ::close(holder);
    QVERIFY(!access.portsOpen());
    QVERIFY2(QString::fromStdString(access.message).contains(shown), access.message.c_str());
    for (char c : access.message) {
        QVERIFY(c >= 0x20 && c < 0x7F);
    }
}

// Without a folder for locks the card is still reached, with a word that nothing guards it.
void CardLockTest::noLockFolder() {
    FakeMachine fake;
    fake.uid = fake.euid = 0;
    CardHost host = fake.Host();
    host.lockDir = fake.Path("no-such-folder");
    StderrCapture err;
    CardAccess access = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
    QVERIFY(access.portsOpen() && access.cardFound());
    QVERIFY2(QString::fromStdString(err.Text())
                 .contains("warning: KIVLIB_CARD=0x300: cannot open the card's lock file"),
             err.Text().c_str());
}

// A lock file made by someone else as a hard link to another file: the lock is taken, but
// nothing is written through the link.
void CardLockTest::linkedLockFileIsNotWritten() {
    FakeMachine fake;
    fake.uid = fake.euid = 0;
    fake.WriteFile("precious", "keep me\n");
    QVERIFY(::link(fake.Path("precious").c_str(),
                   fake.Path("lock/dio-loopback-card-0x300.lock").c_str()) == 0);
    CardHost host = fake.Host();
    CardAccess first = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
    QVERIFY2(first.portsOpen(), first.message.c_str());
    QFile precious(QString::fromStdString(fake.Path("precious")));
    QVERIFY(precious.open(QIODevice::ReadOnly));
    QCOMPARE(precious.readAll(), QByteArray("keep me\n"));
    CardAccess second = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
    QVERIFY(!second.portsOpen());
}

// A lock file that this user may only read still locks: flock needs no write permission.
void CardLockTest::lockFileOfAnotherUser() {
    FakeMachine fake;
    fake.uid = fake.euid = 0;
    fake.WriteFile("lock/dio-loopback-card-0x300.lock", "1 old\n");
    QVERIFY(::chmod(fake.Path("lock/dio-loopback-card-0x300.lock").c_str(), 0444) == 0);
    if (::access(fake.Path("lock/dio-loopback-card-0x300.lock").c_str(), W_OK) == 0) {
        QSKIP("this user may write any file (root): the case cannot be made here");
    }
    CardHost host = fake.Host();
    CardAccess first = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
    QVERIFY2(first.portsOpen(), first.message.c_str());
    CardAccess second = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
    QVERIFY(!second.portsOpen());
    QVERIFY(QString::fromStdString(second.message).contains("in use by"));
}

QTEST_GUILESS_MAIN(CardLockTest)
#include "tst_card_lock.moc"
