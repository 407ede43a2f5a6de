// Why the launcher could not start the window program, from the facts of the failed exec: the
// bench user outside the program's group, the one added to it after the session began, and
// the refusals the group cannot explain.
#include <QTest>
#include <cerrno>

#include "launcher/start_refusal.h"

namespace {

constexpr gid_t kIocard = 120;
constexpr uid_t kBench = 1000;

// A case: the program as the package installs it (root:iocard 0750), and the bench user who
// holds and is given no group but their own, unless a row says otherwise.
struct Case {
    int execError = EACCES;
    bool exists = true;
    uid_t owner = 0;
    mode_t mode = 0100750;
    std::vector<gid_t> session = {kBench};
    std::vector<gid_t> account = {kBench};
};

}  // namespace

Q_DECLARE_METATYPE(Case)

class StartRefusalTest : public QObject {
    Q_OBJECT
  private slots:
    void said_data();
    void said();
};

void StartRefusalTest::said_data() {
    QTest::addColumn<Case>("facts");
    QTest::addColumn<QString>("reason");
    const QString notAMember =
        "only root and the members of the group iocard may run /usr/bin/dio-loopback, and bench "
        "is not one of them. An administrator adds this user with: sudo adduser bench iocard "
        "(then log out and in again)";
    QTest::newRow("outside the group") << Case{} << notAMember;
    QTest::newRow("added to the group after the session began")
        << Case{.account = {kBench, kIocard}}
        << "bench was added to the group iocard after this session began, so the session does "
           "not hold it yet: log out and in again, then start the test again";
    QTest::newRow("in the group, refused all the same (a noexec mount)")
        << Case{.session = {kBench, kIocard}, .account = {kBench, kIocard}}
        << "cannot start /usr/bin/dio-loopback: Permission denied";
    QTest::newRow("anyone may run it, refused all the same")
        << Case{.mode = 0100755} << "cannot start /usr/bin/dio-loopback: Permission denied";
    QTest::newRow("the owner, not allowed by the owner's bits")
        << Case{.owner = kBench, .mode = 0100650}
        << "cannot start /usr/bin/dio-loopback: Permission denied";
    QTest::newRow("not executable by its group either")
        << Case{.mode = 0100740} << "cannot start /usr/bin/dio-loopback: Permission denied";
    QTest::newRow("not a program") << Case{.execError = ENOEXEC, .mode = 0100755}
                                   << "cannot start /usr/bin/dio-loopback: Exec format error";
    QTest::newRow("not installed")
        << Case{.execError = ENOENT, .exists = false}
        << "there is no /usr/bin/dio-loopback (No such file or directory): install dio-loopback "
           "again";
}

void StartRefusalTest::said() {
    QFETCH(Case, facts);
    QFETCH(QString, reason);
    ProgramFile program;
    program.path = "/usr/bin/dio-loopback";
    program.execError = facts.execError;
    program.exists = facts.exists;
    program.owner = facts.owner;
    program.group = kIocard;
    program.mode = facts.mode;
    program.groupName = "iocard";
    Caller caller;
    caller.uid = kBench;
    caller.name = "bench";
    caller.sessionGroups = facts.session;
    caller.accountGroups = facts.account;
    QCOMPARE(QString::fromStdString(StartRefusal(program, caller)), reason);
}

QTEST_GUILESS_MAIN(StartRefusalTest)
#include "tst_start_refusal.moc"
