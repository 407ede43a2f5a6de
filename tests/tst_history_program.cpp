// The built diagnosis program keeping its records, as a bench runs it: what goes into the
// history and what does not, bad input refused before the card is reached, and each fault of
// the history's file, where the verdict and the exit status stand and one line says why the
// record was not kept.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include "records/history_store.h"
#include "records/local_history.h"
#include "records/record_fields.h"
#include "tests/diagnose_program.h"

namespace {

// Reads back what the program kept, whole records newest first. A history that fails to open and
// one that does not exist both give an empty vector, so the tests compare the size before they
// index it.
std::vector<HistoryEntry> Recorded(const QString& path) {
    std::vector<HistoryEntry> entries;
    Result<std::optional<HistoryStore>> store =
        OpenHistoryForReading(HistoryPlace{path.toStdString(), false});
    if (!store.ok() || !*store.value) {
        return entries;
    }
    (*store.value)
        ->ForEach({}, HistoryOrder::NewestFirst, HistoryDetail::Report,
                  [&](const HistoryEntry& entry) {
                      entries.push_back(entry);
                      // True lets the walk go on to the next record; twoProgramsAtOnce counts on
                      // getting both.
                      return true;
                  });
    return entries;
}

// Text that is no JSON object gives an empty object, so the lookups that follow yield empty values
// and fail their comparisons instead of crashing.
QJsonObject JsonOf(const QString& text) {
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

}  // namespace

// The tests share no state: each makes its own temporary folder and hands the history's path to
// the program through KIVLIB_HISTORY. A slot ending in _data builds the rows that the slot of the
// same name fetches.
class HistoryProgramTest : public QObject {
    Q_OBJECT

  private slots:
    void recordedAsTyped();
    void whatIsNotRecorded_data();
    void whatIsNotRecorded();
    void badInputReachesNoCard_data();
    void badInputReachesNoCard();
    void faultsLeaveTheVerdict_data();
    void faultsLeaveTheVerdict();
    void twoProgramsAtOnce();
};

void HistoryProgramTest::recordedAsTyped() {
    QTemporaryDir dir;
    const QString history = dir.filePath("history.db");
    // The two escaped bytes are one letter in UTF-8, so the serial tests a non-ASCII character
    // along with a space and a slash.
    const QString serial = QString::fromUtf8("SN 42/\xc3\xa4");
    // The literal is split after \x96 because a hex escape takes every hex digit that follows, and
    // the 7 would become part of it. The quotes, the semicolon and the dashes have meaning in SQL
    // and must come back as plain text.
    const QString cable = QString::fromUtf8(
        "Kabel \xe2\x84\x96"
        "7 'x'; --");
    const QString note = "after repair, pin 5 resoldered";
    // Values are given both ways the program takes them: --serial and --note as the next argument,
    // --cable joined with an equals sign.
    ProgramRun run =
        RunProgram({"--record", "--serial", serial, "--cable=" + cable, "--note", note, "--json"},
                   {{"KIVLIB_CARD", "sim:open=5"}, {"KIVLIB_HISTORY", history}});
    QCOMPARE(run.exitStatus, 1);
    QCOMPARE(run.err, QString());
    QJsonObject printed = JsonOf(run.out);
    QCOMPARE(printed["result"].toString(), QString("FAIL"));
    const QJsonObject fate = printed["record"].toObject();
    QCOMPARE(fate["kept"].toBool(), true);

    const std::vector<HistoryEntry> entries = Recorded(history);
    QCOMPARE(entries.size(), size_t{1});
    const HistoryEntry& entry = entries[0];
    QCOMPARE(QString::fromStdString(entry.id), fate["id"].toString());
    QCOMPARE(QString::fromStdString(entry.serial), serial);
    QCOMPARE(QString::fromStdString(entry.cable), cable);
    QCOMPARE(QString::fromStdString(entry.note), note);
    QCOMPARE(entry.result, std::string("FAIL"));
    QCOMPARE(entry.exitStatus, 1);
    QCOMPARE(entry.faultyLines, (std::vector<std::string>{"1A.5", "2A.5"}));
    QVERIFY(entry.card.simulated);
    QCOMPARE(entry.card.setting, std::string("sim:open=5"));
    // The child process runs as the same user on the same host, so the test's own login and host
    // names are the expected ones.
    QCOMPARE(entry.user, ThisLoginName());
    QCOMPARE(entry.bench, ThisHostName());
    QCOMPARE(entry.version, std::string(PROJECT_VERSION));
    QCOMPARE(entry.directions, (std::vector<int>{1, 2}));
    // An exact count: a change to the sequence of port accesses in a run has to be matched here.
    QCOMPARE(entry.portAccesses, uint64_t{647});
    QVERIFY(!entry.sent);
    // Below zero would mean a start in the future; the minute above leaves room for a slow
    // machine.
    const auto age = std::chrono::system_clock::now() - entry.started;
    QVERIFY(age >= std::chrono::seconds(0) && age < std::chrono::minutes(1));
    // The report kept is the document printed, but for what became of the record.
    printed.remove("record");
    QCOMPARE(JsonOf(QString::fromStdString(entry.report)), printed);

    // For a person: the report as without recording, and nothing more said.
    ProgramRun plain =
        RunProgram({"--record"}, {{"KIVLIB_CARD", "sim:open=5"}, {"KIVLIB_HISTORY", history}});
    ProgramRun unrecorded = RunProgram({}, {{"KIVLIB_CARD", "sim:open=5"}});
    QCOMPARE(plain.exitStatus, 1);
    QCOMPARE(plain.out, unrecorded.out);
    QCOMPARE(plain.err, QString());
    // One record from the --json run and one from the plain run: the second was added and replaced
    // nothing.
    QCOMPARE(Recorded(history).size(), size_t{2});
}

// An empty why stands for a run that reached no card: its document must have no record member at
// all, and its result is NOT-TESTED. The other rows expect a record member that gives the reason.
void HistoryProgramTest::whatIsNotRecorded_data() {
    QTest::addColumn<QString>("card");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("historyOff");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("why");  // the "why" of the document's record, if it has one
    QTest::newRow("simulated card") << "sim" << QStringList{} << false << 0
                                    << "a run on the simulated card is recorded only with --record";
    QTest::newRow("--no-record") << "sim:open=1" << QStringList{"--no-record"} << false << 1
                                 << "--no-record";
    // --record is given as well, to show that the setting wins over the option.
    QTest::newRow("KIVLIB_HISTORY=off")
        << "sim" << QStringList{"--record"} << true << 0 << "KIVLIB_HISTORY=off";
    QTest::newRow("card refused") << "sim:bogus=1" << QStringList{"--record"} << false << 2 << "";
    QTest::newRow("no card") << "" << QStringList{"--record"} << false << 2 << "";
}

// Runs that keep no record: asked not to, on the simulated card without --record, and runs
// that never reached a card. No history is made for them.
void HistoryProgramTest::whatIsNotRecorded() {
    QFETCH(QString, card);
    QFETCH(QStringList, args);
    QFETCH(bool, historyOff);
    QFETCH(int, status);
    QFETCH(QString, why);
    QTemporaryDir dir;
    const QString history = dir.filePath("history.db");
    ProgramRun run = RunProgram(
        args + QStringList{"--json"},
        {{"KIVLIB_CARD", card}, {"KIVLIB_HISTORY", historyOff ? QString("off") : history}});
    QCOMPARE(run.exitStatus, status);
    QVERIFY(!QFile::exists(history));
    const QJsonObject document = JsonOf(run.out);
    if (why.isEmpty()) {
        QVERIFY2(!document.contains("record"), qPrintable(run.out));
        QCOMPARE(document["result"].toString(), QString("NOT-TESTED"));
    } else {
        // The whole object is compared, so a record that was not kept may carry nothing beyond
        // these two members, an id included.
        QCOMPARE(document["record"].toObject(), (QJsonObject{{"kept", false}, {"why", why}}));
    }
}

void HistoryProgramTest::badInputReachesNoCard_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("history");  // KIVLIB_HISTORY; "-" for a file in the test's folder
    QTest::addColumn<QString>("why");
    QTest::newRow("control character in a serial") << QStringList{"--serial", "A\x07"} << "-"
                                                   << "--serial holds a control character";
    // One character over the limit of 1000, the shortest note that must be refused.
    QTest::newRow("note too long") << QStringList{"--note", QString(1001, 'x')} << "-"
                                   << "--note takes at most 1000 characters";
    QTest::newRow("relative history") << QStringList{} << "history.db"
                                      << "KIVLIB_HISTORY takes an absolute path to the history "
                                         "file, or off, not \"history.db\"";
}

// Refused as any bad option or setting is, before the card is touched: status 2, the reason,
// no port accessed and no history made.
void HistoryProgramTest::badInputReachesNoCard() {
    QFETCH(QStringList, args);
    QFETCH(QString, history);
    QFETCH(QString, why);
    QTemporaryDir dir;
    const QString trace = dir.filePath("trace");
    // The rows are built before this run's folder exists, so they hold "-" and the real path is
    // put in here.
    const QString file = history == "-" ? dir.filePath("history.db") : history;
    ProgramRun run = RunProgram(
        args + QStringList{"--record"},
        {{"KIVLIB_CARD", "sim:open=1"}, {"KIVLIB_TRACE", trace}, {"KIVLIB_HISTORY", file}});
    QCOMPARE(run.exitStatus, 2);
    QCOMPARE(run.out, QString());
    QVERIFY2(run.err.contains(why), qPrintable(run.err));
    // The message names the option but must not repeat the raw control character to the terminal.
    QVERIFY(!run.err.contains('\x07'));
    // A trace file that was created but is empty still means that no port was accessed.
    QVERIFY(!QFile::exists(trace) || FileContents(trace).isEmpty());
    QVERIFY(!QFile::exists(dir.filePath("history.db")));
}

// The fault column is the key that faultsLeaveTheVerdict branches on, so its strings must match
// the ones there exactly; the row name may differ, as for the planted link. The why column is a
// part of the expected message. The version 9 and the uid 64999 are set up in the test function
// and must change together with it.
void HistoryProgramTest::faultsLeaveTheVerdict_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("why");
    QTest::newRow("file size limit") << "file size limit"
                                     << "(File too large)";
    QTest::newRow("full file system") << "full file system"
                                      << "(No space left on device)";
    QTest::newRow("read-only file") << "read-only file"
                                    << "this user may only read it";
    QTest::newRow("corrupt file") << "corrupt file"
                                  << "file is not a database";
    QTest::newRow("newer schema") << "newer schema"
                                  << "the history's schema is version 9, newer than this program "
                                     "knows";
    QTest::newRow("another user's link")
        << "planted link"
        << "is a symbolic link made by uid 64999; the history does not follow "
           "another user's link";
    QTest::newRow("folder anyone may write") << "open folder"
                                             << "may be written by anyone";
}

// Each fault of the history: the diagnosis prints its verdict and keeps its status, says in
// one line (and in its document) that the record was not kept and why, and changes no earlier
// record.
void HistoryProgramTest::faultsLeaveTheVerdict() {
    QFETCH(QString, fault);
    QFETCH(QString, why);
    QTemporaryDir dir;
    // A folder of its own inside the temporary one, so that its permissions can be changed without
    // touching the outer folder.
    const QString folder = dir.filePath("bench");
    QVERIFY(QDir().mkdir(folder));
    QString history = folder + "/history.db";
    // Holds the history's first path by value; the full file system case later changes the
    // variable history but not this map.
    const QMap<QString, QString> settings{{"KIVLIB_CARD", "sim:open=5"},
                                          {"KIVLIB_HISTORY", history}};
    // An earlier record, where the fault leaves one.
    QCOMPARE(RunProgram({"--record", "--serial", "EARLIER"}, settings).exitStatus, 1);
    QString shell;
    // Stays the original path, which in the planted link case is where the link is put.
    const QByteArray path = history.toUtf8();
    // A file system mounted for the test goes with it, whatever the outcome.
    struct Unmount {
        QString path;
        // An empty path means nothing was mounted. As this object is declared after dir, it is
        // destroyed first, so the mount is gone before the temporary folder is deleted, also when
        // a check returns early.
        ~Unmount() {
            if (!path.isEmpty()) {
                ::umount(path.toUtf8().constData());
            }
        }
    } unmount;
    if (fault == "file size limit") {
        // The unit is the shell's block: with 512 bytes, as POSIX has it, 8 blocks are 4096 bytes;
        // with bash's 1024 they are 8192.
        shell = "ulimit -f 8";
    } else if (fault == "full file system") {
        if (::geteuid() != 0) {
            QSKIP("mounting a small tmpfs takes root");
        }
        const QString small = dir.filePath("small");
        QVERIFY(QDir().mkdir(small));
        // The mode matters: a tmpfs is by default writable by anyone, and the program would then
        // refuse the folder for that instead of meeting a full disk.
        if (::mount("tmpfs", small.toUtf8().constData(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
            QSKIP("no tmpfs can be mounted here");
        }
        // Set only once the mount has succeeded, so the skip above leaves nothing to unmount.
        unmount.path = small;
        // Copied before the filler takes the space, so that the earlier history is there in full.
        QVERIFY(QFile::copy(history, small + "/history.db"));
        history = small + "/history.db";
        // Every block taken.
        QFile filler(small + "/filler");
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        // The flush after each block is needed because QFile buffers: without it a write could
        // succeed although the file system had no room. The loop ends at the first block that does
        // not fit; 256k holds at most 64 of them.
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    } else if (fault == "read-only file") {
        QVERIFY(::chmod(path.constData(), 0440) == 0);
    } else if (fault == "corrupt file") {
        // Everything in the file itself first (the log beside it emptied), then its head
        // overwritten, as a disk that failed leaves it.
        QCOMPARE(QProcess::execute("sqlite3", {history, "PRAGMA wal_checkpoint(TRUNCATE)"}), 0);
        // With the log files gone, no intact copy of the overwritten bytes is left for SQLite to
        // use.
        QFile::remove(history + "-wal");
        QFile::remove(history + "-shm");
        QFile file(history);
        QVERIFY(file.open(QIODevice::ReadWrite));
        file.seek(0);
        // 100 bytes is the length of SQLite's file header, so the mark that identifies a database
        // is lost. The file is closed at the end of this branch, before the program runs.
        file.write(QByteArray(100, '\x5a'));
    } else if (fault == "newer schema") {
        QCOMPARE(QProcess::execute("sqlite3", {history, "PRAGMA user_version = 9"}), 0);
    } else if (fault == "planted link") {
        QVERIFY(QFile::rename(history, folder + "/real.db"));
        QVERIFY(::symlink((folder + "/real.db").toUtf8().constData(), path.constData()) == 0);
        // lchown changes the owner of the link itself, where chown would follow it to real.db.
        // Giving a file to another user takes root, hence the skip.
        if (::lchown(path.constData(), 64999, 64999) != 0) {
            QSKIP("another user's link is made by root");
        }
    } else if (fault == "open folder") {
        QVERIFY(::chmod(folder.toUtf8().constData(), 0777) == 0);
    }
    QMap<QString, QString> faulty = settings;
    faulty["KIVLIB_HISTORY"] = history;
    // Read after the fault is in place, so the later comparison shows what the two runs changed
    // and not what the setup did.
    const QByteArray before = FileContents(fault == "planted link" ? folder + "/real.db" : history);

    ProgramRun human = RunProgram({"--record"}, faulty, shell);
    QCOMPARE(human.exitStatus, 1);
    QVERIFY2(human.out.startsWith("FAIL\nCard: simulated card at 0x300"), qPrintable(human.out));
    const QStringList lines = human.err.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith("dio-loopback-diagnose: the record was not kept: "),
             qPrintable(human.err));
    QVERIFY2(lines[0].contains(why), qPrintable(human.err));

    ProgramRun json = RunProgram({"--record", "--json"}, faulty, shell);
    QCOMPARE(json.exitStatus, 1);
    const QJsonObject document = JsonOf(json.out);
    QCOMPARE(document["result"].toString(), QString("FAIL"));
    // The default of true makes a missing kept member fail the check instead of passing as false.
    QCOMPARE(document["record"].toObject()["kept"].toBool(true), false);
    QVERIFY2(document["record"].toObject()["why"].toString().contains(why), qPrintable(json.out));
    QCOMPARE(json.err.count('\n'), 1);

    if (fault == "full file system") {
        return;
    }
    const QString kept = fault == "planted link" ? folder + "/real.db" : history;
    // Compared byte for byte, since the program's own reader refuses a corrupt file or a newer
    // schema and could not list the records.
    if (fault == "corrupt file" || fault == "planted link" || fault == "newer schema") {
        QCOMPARE(FileContents(kept), before);
        return;
    }
    // The earlier record as it was, and no other.
    ::chmod(folder.toUtf8().constData(), 0700);
    // Reached for the size limit, the read-only file and the open folder. The folder's mode is put
    // back first, so that its permissions cannot stand in the way of reading.
    const std::vector<HistoryEntry> entries = Recorded(kept);
    QCOMPARE(entries.size(), size_t{1});
    QCOMPARE(entries[0].serial, std::string("EARLIER"));
}

// Two cards in one PC, each diagnosed at the same moment into one history: both kept.
void HistoryProgramTest::twoProgramsAtOnce() {
    QTemporaryDir dir;
    const QString history = dir.filePath("history.db");
    // Held by pointer because a QProcess can be neither copied nor moved, as the vector would
    // need.
    std::vector<std::unique_ptr<QProcess>> runs;
    for (const char* serial : {"FIRST", "SECOND"}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KIVLIB_CARD", "sim:short=3+4");
        environment.insert("KIVLIB_HISTORY", history);
        // A trace path inherited from the caller's environment would be shared by both runs.
        environment.remove("KIVLIB_TRACE");
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        // start returns without waiting, so the second program is launched while the first may
        // still be running; the 20 repeats lengthen the time in which they overlap.
        process->start(DIAGNOSE_PROGRAM, {"--record", "--repeat", "20", "--serial", serial});
        runs.push_back(std::move(process));
    }
    for (auto& process : runs) {
        QVERIFY(process->waitForFinished(60000));
        QCOMPARE(process->exitCode(), 1);
        // A record that could not be kept is reported on standard error, so silence is part of the
        // proof that both were.
        QCOMPARE(process->readAllStandardError(), QByteArray());
    }
    std::vector<HistoryEntry> entries = Recorded(history);
    QCOMPARE(entries.size(), size_t{2});
    QStringList serials;
    for (const HistoryEntry& entry : entries) {
        serials << QString::fromStdString(entry.serial);
        QCOMPARE(entry.repeat, 20);
    }
    // Either program may finish first, so the order in the history is not fixed.
    serials.sort();
    QCOMPARE(serials, (QStringList{"FIRST", "SECOND"}));
}

QTEST_GUILESS_MAIN(HistoryProgramTest)
#include "tst_history_program.moc"
