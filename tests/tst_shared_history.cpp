// The shared history on a real PostgreSQL 15 server that the test starts itself: records sent
// and read back whole, a record sent twice kept once, the readings' filters, a server that is
// down or never answers, a wrong password, tables newer than the program; and, without a server,
// who may have written the connection file and what a connection string may carry.
#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "records/history_file.h"
#include "records/history_sync.h"
#include "records/record_fields.h"
#include "records/shared_store.h"
#include "tests/diagnose_program.h"
#include "tests/postgres_server.h"
#include "tests/stderr_capture.h"

namespace {

using namespace std::chrono_literals;

// Given both to the server fixture and to the password file, and then searched for in the output
// of failing runs. It holds no colon or backslash, which would need escaping in a libpq password
// file, and it is odd enough not to turn up in a message by chance.
const QString kPassword = "Correct-Horse-7731";

// Builds a version 4 UUID from two 64-bit draws. The generator is static, so it is seeded once and
// successive calls go on along one sequence instead of starting afresh.
std::string RandomUuid() {
    static std::mt19937_64 random{std::random_device{}()};
    const uint64_t high = random();
    const uint64_t low = random();
    char text[40];
    // The fixed 4 is the version digit, and 0x8000 over 14 random bits keeps the fourth group
    // between 8000 and bfff, the standard variant. A high of 0x0123456789abcdef gives
    // 01234567-89ab-4def, and a low of 0xffff000000000001 gives bfff-000000000001. The text is 36
    // characters and a terminator, so 40 bytes hold it.
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx",
                  static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xffff),
                  static_cast<unsigned>(high & 0x0fff),
                  static_cast<unsigned>(0x8000 | (low >> 48 & 0x3fff)),
                  static_cast<unsigned long long>(low & 0xffffffffffffULL));
    return text;
}

// A record as a run on `card` leaves it, started `minutesAgo` before a fixed time.
BenchRecord Record(const std::string& serial, const std::string& result, int minutesAgo = 0) {
    BenchRecord record;
    record.id = RandomUuid();
    // The start is fixed, not the current time, so filters by time can name exact bounds. It
    // carries odd microseconds, so a store that rounded to milliseconds or seconds would fail the
    // comparison of what was read back. A larger minutesAgo gives an older record.
    record.started = std::chrono::system_clock::time_point(1'780'000'000'123'456us) -
                     std::chrono::minutes(minutesAgo);
    record.duration = 412ms;
    record.bench = "bench-3";
    record.user = "ana";
    record.version = "0.1";
    record.card.setting = "0x300";
    record.card.description = "card at 0x300 through ioperm";
    record.card.base = 0x300;
    record.serial = serial;
    record.cable = "C-" + serial;
    record.note = "";
    record.directions = {1, 2};
    record.repeat = 1;
    record.result = result;
    // Any result but PASS becomes Fail with exit status 1. A caller that wants another ending,
    // such as NO-CARD-ANSWERS or STOPPED, has to set the outcome and the exit status itself
    // afterwards.
    record.outcome = result == "PASS" ? RunOutcome::Pass : RunOutcome::Fail;
    record.exitStatus = result == "PASS" ? 0 : 1;
    record.portAccesses = 1234;
    record.report = "{\"result\": \"" + result + "\"}";
    record.printed = result + "\n";
    for (int direction : {1, 2}) {
        for (int line = 0; line < 24; ++line) {
            record.lines.push_back(
                {std::to_string(direction) + "ABC"[line / 8] + "." + std::to_string(line % 8),
                 line,
                 direction,
                 "good",
                 {},
                 ""});
        }
    }
    return record;
}

// A local history of its own in `folder`, made as the programs make it.
Result<HistoryStore> LocalStore(const QTemporaryDir& folder) {
    Result<std::optional<std::string>> file = PrepareHistoryFile(
        HistoryPlace{folder.filePath("history.db").toStdString(), false}, HistoryUse::Write);
    if (!file.ok()) {
        return Failure{file.failure.error};
    }
    return HistoryStore::Open(**file.value, true);
}

// Every field of a listing's entry, to compare two entries.
QString EntryText(const HistoryEntry& e) {
    QStringList fields;
    for (const std::string* text :
         {&e.id, &e.bench, &e.user, &e.version, &e.card.setting, &e.card.description,
          &e.card.comediNode, &e.card.comediDriver, &e.card.comediBoard, &e.card.pciSlot, &e.serial,
          &e.cable, &e.note, &e.result, &e.report, &e.cardLabel}) {
        fields << QString::fromStdString(*text);
    }
    fields << QString::number(e.started.time_since_epoch().count())
           << QString::number(e.duration.count()) << QString::number(e.card.simulated)
           << QString::number(e.card.base.value_or(-1))
           << QString::number(e.card.pciVendor.value_or(0)) << QString::number(e.repeat)
           << QString::number(e.exitStatus) << QString::number(e.portAccesses)
           << QString::number(e.sent);
    // The two lists vary in length, so each item carries a word saying which list it came from.
    // Without it, an item moved from one list to the other could leave the joined text unchanged.
    for (int direction : e.directions) {
        fields << "direction " + QString::number(direction);
    }
    for (const std::string& line : e.faultyLines) {
        fields << "faulty " + QString::fromStdString(line);
    }
    return fields.join('|');
}

// A connection file for `connection`, the user's own and readable by the user alone.
QString ConnectionFile(const QTemporaryDir& folder, const QString& name, const QString& text) {
    // Truncating lets a test write the same name again with other content. The file is closed
    // before its mode is set, so its text is on disk when a program opens it. Mode 0600 is needed
    // whatever the umask: the tests expect a user's own file that its group can read to be
    // refused, and libpq ignores a password file that others can read. A file that can't be opened
    // gives an empty path.
    QString path = folder.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return {};
    }
    file.write(text.toUtf8());
    file.close();
    ::chmod(path.toLocal8Bit().constData(), 0600);
    return path;
}

// libpq's password file: any host, port and database, for the fixture's role.
QString PasswordFile(const QTemporaryDir& folder, const QString& name, const QString& password) {
    // libpq reads the fields as host, port, database, user and password, and takes the first line
    // that matches. The three stars let the same file serve the "postgres" and the "fresh"
    // database.
    return ConnectionFile(folder, name,
                          QString("*:*:*:") + PostgresServer::kRole + ":" + password + "\n");
}

// Builds a target without going through a connection file. The path is there to be named in errors
// and need not exist: some tests pass /etc/x/history.conf, which none of them creates.
SharedHistoryTarget Target(const QString& file, const QString& connection) {
    return {file.toStdString(), connection.toStdString()};
}

// Straight to the server, for what the test looks at or sets up behind the store's back.
struct RawConnection {
    // A failed connection is not reported here. It shows at the first Value call, whose text then
    // starts with "error: " and so fails the comparison it is used in. PQfinish must run for a
    // failed connection too, which the deleter sees to.
    explicit RawConnection(const std::string& text)
        : connection(PQconnectdb(text.c_str()), PQfinish) {
        // Notices are dropped because libpq prints them on stderr by default, and two statements
        // used here raise them as a matter of course: TRUNCATE with CASCADE, and DROP DATABASE IF
        // EXISTS for a database that isn't there.
        PQsetNoticeProcessor(
            connection.get(), [](void*, const char*) {}, nullptr);
    }
    // Runs one statement and gives the first column of its first row as text. A command without
    // rows, an empty result and an SQL NULL all give "". An error comes back as text and not as a
    // failure, so a caller that ignores the value also ignores the error.
    std::string Value(const std::string& sql) {
        std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(connection.get(), sql.c_str()),
                                                              PQclear);
        // PQexec can return null, for instance when memory runs out. PQresultStatus reads that as
        // a fatal error, so the branch below covers it without a check of its own.
        const ExecStatusType status = PQresultStatus(result.get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            return "error: " + std::string(PQresultErrorMessage(result.get()));
        }
        return PQntuples(result.get()) > 0 ? PQgetvalue(result.get(), 0, 0) : "";
    }
    std::unique_ptr<PGconn, void (*)(PGconn*)> connection;
};

}  // namespace

// Test data travels from a _data slot to its test inside a QVariant, which needs each of these
// types known to Qt's metatype system. The macro has to stand at global scope, so these lines come
// after the unnamed namespace.
Q_DECLARE_METATYPE(ConnectionFileFacts)
Q_DECLARE_METATYPE(BenchRecord)
Q_DECLARE_METATYPE(HistoryFilter)
Q_DECLARE_METATYPE(HistoryOrder)

class SharedHistoryTest : public QObject {
    Q_OBJECT
  private slots:
    // Qt Test runs initTestCase first, then the tests in the order declared here, each _data slot
    // just before its own test, and cleanupTestCase last. The tests share one server and its rows:
    // one that counts rows empties the tables first or uses a database of its own, and one that
    // stops the server has to start it again before the next test.
    void initTestCase();
    void cleanupTestCase();

    void connectionFileChecked_data();
    void connectionFileChecked();
    void connectionFileFound();
    void connectionStringRefused_data();
    void connectionStringRefused();
    void connectionParametersAdded();

    void recordReachesTheServer_data();
    void recordReachesTheServer();
    void recordSentTwiceIsKeptOnce();
    void readingFilters_data();
    void readingFilters();
    void readingStopsWhenAsked();
    void recordFoundByItsIdOrAStartOfIt();
    void syncSendsEachRecordOnce();
    void serverStopped();
    void serverThatNeverAnswers();
    void wrongPassword_data();
    void wrongPassword();
    void newerTablesRefused();
    void firstUseByTwoBenchesAtOnce();

    void programSendsItsRecord();
    void programWithTheServerDown();
    void programRefused_data();
    void programRefused();
    void historyReadsTheSharedOne();
    void syncSendsWhatTheRunsCouldNot();

  private:
    // A target whose connection string reaches the fixture's database with the right password.
    SharedHistoryTarget Reaching(const QString& database = "postgres") const {
        // The password is reached through the passfile parameter and never stands in the
        // connection string, since a string that carries one is refused. connectionFile_ is only a
        // name here; nothing is read from it.
        return Target(connectionFile_, server_->Connection(database) + " passfile=" + passFile_);
    }
    // For tests in which opening is not the matter under test. QVERIFY can't be used in a function
    // that returns a value, because it expands to a bare return, so a failure ends the whole
    // program through qFatal with the reason.
    SharedHistory Open() {
        Result<SharedHistory> history = OpenSharedHistory(Reaching());
        if (!history.ok()) {
            qFatal("the shared history does not open: %s", history.failure.error.c_str());
        }
        return std::move(*history.value);
    }
    // Collects a whole listing. A failed read is only warned about and the records read so far are
    // returned, so it is the caller's comparison of sizes or serials that fails. With the default
    // detail the entries come without their reports.
    std::vector<HistoryEntry> ReadAll(SharedHistory& history, const HistoryFilter& filter,
                                      HistoryOrder order = HistoryOrder::NewestFirst,
                                      HistoryDetail detail = HistoryDetail::Fields) {
        std::vector<HistoryEntry> records;
        std::optional<Failure> failure =
            ReadSharedHistory(history, filter, order, detail, [&](const HistoryEntry& r) {
                records.push_back(r);
                // True asks for the next record; false would end the reading early, as
                // readingStopsWhenAsked does.
                return true;
            });
        if (failure) {
            qWarning("reading failed: %s", failure->error.c_str());
        }
        return records;
    }
    // The settings of a run whose history is `history` and whose shared history is named by a
    // file of the user's own holding `connection` (by default the fixture's, with the right
    // password file).
    QMap<QString, QString> Settings(const QString& card, const QString& history,
                                    const QString& connection = {}) {
        // Every call rewrites the same run.conf and puts its mode back to 0600. Maps from two
        // calls therefore name one file, holding what the last call wrote. A test that needs two
        // settings side by side copies the map, and one that wants another mode changes it after
        // this call. The comment line at the top has to be skipped by the program that reads it.
        const QString file =
            ConnectionFile(files_, "run.conf",
                           "# the test's server\n" +
                               (connection.isEmpty() ? QString::fromStdString(Reaching().connection)
                                                     : connection) +
                               "\n");
        return {
            {"KIVLIB_CARD", card}, {"KIVLIB_HISTORY", history}, {"KIVLIB_HISTORY_SHARED", file}};
    }
    // The ids of the local history's unsent records.
    static QStringList UnsentIds(const QString& history) {
        // Reads the database file directly, without the program. An error becomes the single item
        // of the list, so a comparison with an empty list, or with a size of 2, fails instead of
        // passing on a file that could not be opened.
        Result<HistoryStore> store = HistoryStore::Open(history.toStdString(), false);
        if (!store.ok()) {
            return {"error: " + QString::fromStdString(store.failure.error)};
        }
        Result<std::vector<BenchRecord>> unsent = store.value->Unsent();
        if (!unsent.ok()) {
            return {"error: " + QString::fromStdString(unsent.failure.error)};
        }
        QStringList ids;
        for (const BenchRecord& record : *unsent.value) {
            ids << QString::fromStdString(record.id);
        }
        return ids;
    }
    // CASCADE takes along the tables that refer to the records by foreign key; PostgreSQL would
    // otherwise refuse the statement. The result is ignored on purpose of order: when a test runs
    // alone on a new server the tables may not exist yet, and opening the shared history makes
    // them.
    void EmptyTheServer() {
        RawConnection raw(Reaching().connection);
        raw.Value("TRUNCATE dio_loopback_records CASCADE");
    }

    // Declared before server_, so it is destroyed after it, and the password file outlives the
    // fixture. The folder and all files the tests put into it are removed with this object.
    QTemporaryDir files_;
    QString connectionFile_;
    QString passFile_;
    std::unique_ptr<PostgresServer> server_;
    // Turns true only after Make has succeeded. It stays false where PostgreSQL is missing, which
    // NEEDS_SERVER tells apart by asking Missing first.
    bool serverRuns_ = false;
};

void SharedHistoryTest::initTestCase() {
    QVERIFY(files_.isValid());
    connectionFile_ = files_.filePath("history.conf");
    passFile_ = PasswordFile(files_, "pgpass", kPassword);
    // Not a failure: the tests of the connection file and the connection string need no server and
    // still run. Those that do need one skip themselves through NEEDS_SERVER.
    if (PostgresServer::Missing()) {
        return;
    }
    server_ = std::make_unique<PostgresServer>(POSTGRES_FOLDER, kPassword);
    // Make gives the reason when it fails and an empty optional when it works. Stop and Start are
    // used the same way, so QVERIFY(!server_->Stop()) means that stopping succeeded.
    if (std::optional<QString> failed = server_->Make()) {
        QFAIL(qPrintable(*failed));
    }
    serverRuns_ = true;
}

void SharedHistoryTest::cleanupTestCase() {
    server_.reset();
}

// A macro and not a function, because QSKIP and QVERIFY leave the function they stand in; inside a
// helper they would end the helper and the test would go on. Missing is asked first, so a machine
// without PostgreSQL reports a skip and not a failure. The do and while make it one statement that
// takes a semicolon.
#define NEEDS_SERVER()                                                    \
    do {                                                                  \
        if (std::optional<QString> missing = PostgresServer::Missing()) { \
            QSKIP(qPrintable(*missing));                                  \
        }                                                                 \
        QVERIFY(serverRuns_);                                             \
    } while (false)

// Each row gives what stat would say of a file: whether it is regular, its owner, its group and
// its full mode. The check works on these facts alone, so no such file, user or group has to exist
// on the machine. The refusal is a part of the expected message.
void SharedHistoryTest::connectionFileChecked_data() {
    QTest::addColumn<ConnectionFileFacts>("facts");
    QTest::addColumn<bool>("namedByUser");
    QTest::addColumn<QString>("refusal");  // empty: allowed
    const gid_t iocard = 109;
    const gid_t staff = 50;
    const uid_t user = 1000;
    const uid_t other = 1001;
    QTest::newRow("root:iocard 0640")
        << ConnectionFileFacts{true, 0, iocard, 0100640} << false << "";
    QTest::newRow("root:root 0600") << ConnectionFileFacts{true, 0, 0, 0100600} << false << "";
    // Group read is allowed for root's own group and for iocard. The same mode with the group
    // staff is refused further down, while staff with mode 0600 passes, since the group then gets
    // no access.
    QTest::newRow("root:root 0640") << ConnectionFileFacts{true, 0, 0, 0100640} << false << "";
    QTest::newRow("root:iocard 0640 named")
        << ConnectionFileFacts{true, 0, iocard, 0100640} << true << "";
    // The group is the allowed one here, so the refusal comes from the write bit alone: 0660 has
    // it, 0640 does not.
    QTest::newRow("group may write") << ConnectionFileFacts{true, 0, iocard, 0100660} << false
                                     << "may be written by others than root (mode 0660)";
    // The last digit is what counts. Group read is fine for iocard, but the 4 for others opens the
    // file to every account.
    QTest::newRow("anyone may read") << ConnectionFileFacts{true, 0, iocard, 0100644} << false
                                     << "may be read by anyone (mode 0644)";
    QTest::newRow("anyone may write") << ConnectionFileFacts{true, 0, 0, 0100602} << false
                                      << "may be written by others than root (mode 0602)";
    QTest::newRow("another group reads")
        << ConnectionFileFacts{true, 0, staff, 0100640} << false << "may be read by the group";
    QTest::newRow("another group, no access")
        << ConnectionFileFacts{true, 0, staff, 0100600} << false << "";
    // These facts return two rows down with namedByUser true and are then allowed. A file of the
    // user's own will do when the user names it, but not as the bench's file.
    QTest::newRow("bench file of a user")
        << ConnectionFileFacts{true, user, user, 0100600} << false << "must be root's";
    QTest::newRow("own file named") << ConnectionFileFacts{true, user, user, 0100600} << true << "";
    // Stricter than for root's files: even the user's own group may not read it, though 0640
    // passes for a file of root's with the group iocard.
    QTest::newRow("own file others read") << ConnectionFileFacts{true, user, user, 0100640} << true
                                          << "may be read or written by others than you";
    QTest::newRow("another user's file")
        << ConnectionFileFacts{true, other, other, 0100600} << true << "must be root's";
    // The type bits 0010000 mark a FIFO. Owner and permissions would pass, as root:root 0600 does
    // above, so the refusal can only come from the file's type.
    QTest::newRow("not a regular file")
        << ConnectionFileFacts{false, 0, 0, 0010600} << false << "is not a regular file";
}

void SharedHistoryTest::connectionFileChecked() {
    QFETCH(ConnectionFileFacts, facts);
    QFETCH(bool, namedByUser);
    QFETCH(QString, refusal);
    // 1000 and 109 stand for the user running the program and the group allowed to read. They must
    // stay equal to user and iocard in the data above, or the rows test something else.
    std::optional<Failure> failure =
        CheckConnectionFile("/x/history.conf", facts, 1000, gid_t{109}, namedByUser);
    if (refusal.isEmpty()) {
        QVERIFY2(!failure, failure ? failure->error.c_str() : "");
        return;
    }
    QVERIFY(failure);
    QVERIFY2(failure->error.find(refusal.toStdString()) != std::string::npos,
             failure->error.c_str());
    QVERIFY2(failure->error.find("/x/history.conf") != std::string::npos, failure->error.c_str());
}

void SharedHistoryTest::connectionFileFound() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const std::string absent = folder.filePath("absent.conf").toStdString();
    // The bench's file absent, or as shipped (comments alone): no shared history.
    Result<std::optional<SharedHistoryTarget>> found = FindSharedHistory(std::nullopt, absent);
    // Two levels have to be told apart: ok with an empty inner value means that no shared history
    // is set up, while not ok means a refusal with a reason. The first argument is the user's
    // setting, the second the path of the bench's file.
    QVERIFY(found.ok() && !*found.value);
    const QString shipped =
        ConnectionFile(folder, "shipped.conf", "# a comment\n\n   # indented\n#host=db\n");
    found = FindSharedHistory(std::nullopt, shipped.toStdString());
    QVERIFY2(found.ok() && !*found.value, found.failure.error.c_str());
    // Lines joined, comments and blanks left out.
    const QString lines = ConnectionFile(folder, "lines.conf",
                                         "# the factory's server\nhost=db.example\n\n"
                                         "  dbname=records  \r\nuser=bench\n");
    found = FindSharedHistory(lines.toStdString(), absent);
    QVERIFY2(found.ok() && *found.value, found.failure.error.c_str());
    // Five lines go in and three settings come out, joined by single spaces. The spaces around
    // dbname=records and the carriage return after it are trimmed; left in, the carriage return
    // would end up in the connection string.
    QCOMPARE(found.value->value().connection,
             std::string("host=db.example dbname=records user=bench"));
    QCOMPARE(found.value->value().file, lines.toStdString());
    // "off", and an empty setting, which is the bench's file.
    found = FindSharedHistory("off", lines.toStdString());
    QVERIFY(found.ok() && !*found.value);
    found = FindSharedHistory("", lines.toStdString());
    QVERIFY(found.ok() && *found.value);
    // A named file that is missing is a refusal, not silence.
    found = FindSharedHistory(absent, lines.toStdString());
    QVERIFY(!found.ok());
    QVERIFY2(found.failure.error.find("KIVLIB_HISTORY_SHARED") != std::string::npos,
             found.failure.error.c_str());
    QVERIFY(found.failure.error.find("No such file") != std::string::npos);
    // Readable by others: refused, and nothing of it read out.
    ::chmod(lines.toLocal8Bit().constData(), 0644);
    found = FindSharedHistory(lines.toStdString(), absent);
    QVERIFY(!found.ok());
    QVERIFY2(found.failure.error.find("db.example") == std::string::npos,
             found.failure.error.c_str());
    // A FIFO is not waited on.
    const QString fifo = folder.filePath("fifo.conf");
    // Opening a FIFO for reading normally blocks until somebody opens it for writing. Nobody does
    // here, so a plain open would hang the test instead of failing it.
    QCOMPARE(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    found = FindSharedHistory(fifo.toStdString(), absent);
    QVERIFY(!found.ok());
    QVERIFY2(found.failure.error.find("not a regular file") != std::string::npos,
             found.failure.error.c_str());
    // Another user's file, even one root names.
    if (::geteuid() == 0) {
        // Giving a file to another user takes root's rights, so this part runs only when the test
        // itself runs as root. The account nobody serves as the other user because its name must
        // then appear in the message.
        const QString theirs = ConnectionFile(folder, "theirs.conf", "host=db\n");
        const passwd* nobody = ::getpwnam("nobody");
        QVERIFY(nobody != nullptr);
        QCOMPARE(::chown(theirs.toLocal8Bit().constData(), nobody->pw_uid, nobody->pw_gid), 0);
        found = FindSharedHistory(theirs.toStdString(), absent);
        QVERIFY(!found.ok());
        QVERIFY2(found.failure.error.find("is owned by nobody") != std::string::npos,
                 found.failure.error.c_str());
    }
}

// The password comes in each shape a connection string allows: a keyword, a quoted value, the user
// part of a URI and a URI parameter. The last two rows are strings libpq can't accept, with the
// secret placed where its own message would repeat it.
void SharedHistoryTest::connectionStringRefused_data() {
    QTest::addColumn<QString>("connection");
    QTest::addColumn<QString>("reason");
    QTest::newRow("password keyword") << "host=db user=bench password=Hunter2-secret"
                                      << "carries a password";
    QTest::newRow("quoted password") << "host=db password='Hunter2 secret' dbname=x"
                                     << "carries a password";
    QTest::newRow("URI with password") << "postgresql://bench:Hunter2-secret@db/records"
                                       << "carries a password";
    QTest::newRow("URI password parameter") << "postgresql://db/records?password=Hunter2-secret"
                                            << "carries a password";
    // libpq's own reason would quote the text after the fault.
    QTest::newRow("unreadable") << "host=db password Hunter2-secret"
                                << "not a connection string";
    QTest::newRow("unknown keyword") << "host=db Hunter2-secret=1"
                                     << "not a connection string";
}

void SharedHistoryTest::connectionStringRefused() {
    QFETCH(QString, connection);
    QFETCH(QString, reason);
    // Made before the calls, since it can only hold what is printed while it exists. Its text is
    // searched below along with the two error messages.
    StderrCapture stderrText;
    Result<ConnectionParameters> parameters = SharedConnectionParameters(connection.toStdString());
    QVERIFY(!parameters.ok());
    QVERIFY2(parameters.failure.error.find(reason.toStdString()) != std::string::npos,
             parameters.failure.error.c_str());
    // Opening says the same, naming the file and nothing of the string.
    Result<SharedHistory> opened = OpenSharedHistory(Target("/etc/x/history.conf", connection));
    QVERIFY(!opened.ok());
    QVERIFY2(opened.failure.error.find("/etc/x/history.conf") != std::string::npos,
             opened.failure.error.c_str());
    // Neither the secret nor the host may appear in an error or on stderr, because such messages
    // end up on screens and in logs that more people see than the connection file.
    for (const std::string& text :
         {parameters.failure.error, opened.failure.error, stderrText.Text()}) {
        QVERIFY2(text.find("Hunter2") == std::string::npos, text.c_str());
        QVERIFY2(text.find("host=db") == std::string::npos, text.c_str());
    }
}

void SharedHistoryTest::connectionParametersAdded() {
    // Keywords and values are parallel lists, so the index of a keyword is that of its value. An
    // absent keyword gives an empty optional, which a comparison can tell from an empty value.
    // Both returns spell the type out because the lambda's return type is deduced and must be the
    // same in each.
    auto valueOf = [](const ConnectionParameters& p, const std::string& keyword) {
        for (size_t i = 0; i < p.keywords.size(); ++i) {
            if (p.keywords[i] == keyword) {
                return std::optional<std::string>(p.values[i]);
            }
        }
        return std::optional<std::string>();
    };
    Result<ConnectionParameters> plain = SharedConnectionParameters("host=db dbname=records");
    QVERIFY(plain.ok());
    QCOMPARE(valueOf(*plain.value, "host"), std::optional<std::string>("db"));
    QCOMPARE(valueOf(*plain.value, "connect_timeout"),
             std::optional<std::string>(std::to_string(kSharedConnectTimeoutSeconds)));
    QCOMPARE(valueOf(*plain.value, "application_name"),
             std::optional<std::string>("dio-loopback-diagnose"));
    QCOMPARE(valueOf(*plain.value, "client_encoding"), std::optional<std::string>("UTF8"));
    // The site's own timeout stands; "wait for ever" does not.
    Result<ConnectionParameters> own = SharedConnectionParameters("host=db connect_timeout=12");
    QCOMPARE(valueOf(*own.value, "connect_timeout"), std::optional<std::string>("12"));
    // To libpq a connect_timeout of 0 means waiting without limit. That would let a silent server
    // hold up a run, so the default takes its place, while the 12 above is kept.
    Result<ConnectionParameters> waitForEver =
        SharedConnectionParameters("host=db connect_timeout=0");
    QCOMPARE(valueOf(*waitForEver.value, "connect_timeout"),
             std::optional<std::string>(std::to_string(kSharedConnectTimeoutSeconds)));
    // A password file and a service are libpq's to read, and allowed.
    QVERIFY(SharedConnectionParameters("service=bench passfile=/home/ana/.pgpass").ok());
}

void SharedHistoryTest::recordReachesTheServer_data() {
    QTest::addColumn<BenchRecord>("record");
    QTest::newRow("pass") << Record("S-100", "PASS");
    BenchRecord fail = Record("S-101", "FAIL");
    // Index 5 is "1A.5", and 30 and 31 are 24 + 6 and 24 + 7, "2A.6" and "2A.7". Together they
    // cover two partners, one partner and none, so the list has to come back whole at each length.
    fail.lines[5] = {"1A.5", 5, 1, "shorted", {"1A.6", "1A.7"}, "bridged to 1A.6 and 1A.7"};
    fail.lines[30] = {"2A.6", 6, 2, "crossed", {"2A.7"}, "reads what 2A.7 drives"};
    fail.lines[31] = {"2A.7", 7, 2, "intermittent", {}, "reads differ between rounds"};
    fail.repeat = 10;
    // Characters beyond ASCII show that the text encoding holds in both directions. The quotes,
    // the semicolon and the SQL words have to come back as plain text, which they would not if the
    // note were pasted into a statement.
    fail.note = "after the repair: «ünïcode» and 'quotes', \"too\"; DROP TABLE x; --";
    QTest::newRow("fail with partners") << fail;
    BenchRecord noCard = Record("", "NO-CARD-ANSWERS");
    noCard.outcome = RunOutcome::NoCardAnswers;
    noCard.exitStatus = 2;
    // With no lines, the record has nothing in the table of lines. Reading must still find it and
    // not drop it for want of a match there.
    noCard.lines.clear();
    noCard.directions = {2};
    // An unset base must come back unset. If the store turned it into 0, the comparison of the
    // whole record would fail.
    noCard.card.base.reset();
    noCard.printed = "dio-loopback-diagnose: no card answers at 0x300\n";
    QTest::newRow("no card answers, no lines, no base") << noCard;
    BenchRecord pci = Record("S-102", "PASS");
    // The setting is empty because the card was found and not named. Its label then comes from the
    // PCI slot, and the listing in the test filters by that label.
    pci.card = {"", "PCI card",     false,  0xe000, "",     "",
                "", "0000:03:00.0", 0x1307, 0x000b, 0x1307, 0x000b};
    QTest::newRow("PCI card found unnamed") << pci;
    BenchRecord comedi = Record("S-103", "STOPPED");
    comedi.outcome = RunOutcome::Stopped;
    comedi.exitStatus = 143;
    comedi.card = {"comedi:/dev/comedi0", "Comedi",     false,        0x300,
                   "/dev/comedi0",        "8255",       "8255",       "",
                   std::nullopt,          std::nullopt, std::nullopt, std::nullopt};
    comedi.portAccesses = 0;
    QTest::newRow("Comedi card, stopped") << comedi;
    BenchRecord simulated = Record("demo", "PASS");
    simulated.card = {"sim", "simulated card at 0x300", true, 0x300, "", "", "", "", {}, {}, {},
                      {}};
    // Far beyond 4,294,967,295, so a counter kept in 32 bits on the way to the server or back
    // would not return this number.
    simulated.portAccesses = 18'446'744'073'709ULL;
    QTest::newRow("simulated") << simulated;
}

void SharedHistoryTest::recordReachesTheServer() {
    NEEDS_SERVER();
    QFETCH(BenchRecord, record);
    SharedHistory history = Open();
    // The server is not emptied before this test. Each row brings a new id, and its own mix of
    // serial, cable, card and result, so the filter further down still finds exactly one record.
    SendOutcome sent = SendRecords(history, {record});
    QVERIFY2(!sent.failure, sent.failure ? sent.failure->error.c_str() : "");
    QCOMPARE(sent.sent, std::vector<std::string>{record.id});
    QCOMPARE(sent.added, size_t{1});
    Result<std::optional<BenchRecord>> back = FindSharedRecord(history, record.id);
    QVERIFY2(back.ok(), back.failure.error.c_str());
    QVERIFY(back.value->has_value());
    const BenchRecord& read = **back.value;
    // The parts are compared one by one before the whole record. The last check alone would only
    // say that the two differ, not where.
    QCOMPARE(read.lines, record.lines);
    QCOMPARE(read.card, record.card);
    QCOMPARE(read.started, record.started);
    QCOMPARE(read.printed, record.printed);
    QVERIFY(read == record);
    // A listing, on a second connection as another bench, gives what the local history gives.
    QTemporaryDir folder;
    Result<HistoryStore> local = LocalStore(folder);
    QVERIFY2(local.ok(), local.failure.error.c_str());
    QVERIFY(!local.value->Add(record));
    HistoryFilter bySerial;
    bySerial.serial = record.serial;
    bySerial.cable = record.cable;
    bySerial.card = CardLabel(record.card);
    bySerial.result = record.result;
    std::vector<HistoryEntry> kept;
    QVERIFY(!local.value->ForEach(bySerial, HistoryOrder::NewestFirst, HistoryDetail::Report,
                                  [&kept](const HistoryEntry& entry) {
                                      kept.push_back(entry);
                                      return true;
                                  }));
    QCOMPARE(kept.size(), size_t{1});
    // The local copy was only added to its store, never marked as sent, while a listing of the
    // shared history gives its records as sent. This is the one difference expected between the
    // two entries, so it is levelled before they are compared.
    kept[0].sent = true;
    // PostgreSQL shows a connection only what others have committed, so finding the record here
    // proves that the sending was committed and not merely visible to its own connection.
    SharedHistory other = Open();
    std::vector<HistoryEntry> found =
        ReadAll(other, bySerial, HistoryOrder::NewestFirst, HistoryDetail::Report);
    QCOMPARE(found.size(), size_t{1});
    QCOMPARE(EntryText(found[0]), EntryText(kept[0]));
    QCOMPARE(found[0].report, record.report);
    // Without the reports, none.
    QCOMPARE(ReadAll(other, bySerial).at(0).report, std::string());
}

void SharedHistoryTest::recordSentTwiceIsKeptOnce() {
    NEEDS_SERVER();
    EmptyTheServer();
    SharedHistory history = Open();
    const BenchRecord record = Record("S-200", "PASS");
    // Same id, other note. The note tells afterwards which copy the server kept.
    BenchRecord changedCopy = record;
    changedCopy.note = "a later copy of the same record";
    SendOutcome first = SendRecords(history, {record, record});
    SharedHistory otherBench = Open();
    SendOutcome again = SendRecords(otherBench, {changedCopy});
    QVERIFY(!first.failure && !again.failure);
    // Each counts as sent, so that the local store marks it; the server keeps the first.
    QCOMPARE(first.sent, (std::vector<std::string>{record.id, record.id}));
    // Two sent but one added: sent counts what the server now holds for certain, added what was
    // new to it. The copy from the other bench gives 1 and 0 in the same way.
    QCOMPARE(first.added, size_t{1});
    QCOMPARE(again.sent, std::vector<std::string>{record.id});
    QCOMPARE(again.added, size_t{0});
    RawConnection raw(Reaching().connection);
    QCOMPARE(raw.Value("SELECT count(*) FROM dio_loopback_records"), std::string("1"));
    // 2 directions of 24 lines. 96 or 144 would mean that a repeated record was turned away while
    // its lines were stored again.
    QCOMPARE(raw.Value("SELECT count(*) FROM dio_loopback_lines"), std::string("48"));
    // The first copy had an empty note, so the later one did not overwrite it. Value also gives ""
    // when there is no row, which the count of 1 above rules out.
    QCOMPARE(raw.Value("SELECT note FROM dio_loopback_records"), std::string(""));
}

// The serials expected here refer to the four records that readingFilters sends: C 30 minutes
// before the fixed time, A at 20, B at 10 and A again at 0. C and the newer A passed; B and the
// older A failed.
void SharedHistoryTest::readingFilters_data() {
    QTest::addColumn<HistoryFilter>("filter");
    QTest::addColumn<HistoryOrder>("order");
    QTest::addColumn<QStringList>("serials");
    const HistoryOrder newest = HistoryOrder::NewestFirst;
    QTest::newRow("all, newest first")
        << HistoryFilter{} << newest << QStringList{"A", "B", "A", "C"};
    QTest::newRow("all, oldest first")
        << HistoryFilter{} << HistoryOrder::OldestFirst << QStringList{"C", "A", "B", "A"};
    HistoryFilter serial;
    serial.serial = "A";
    QTest::newRow("serial") << serial << newest << QStringList{"A", "A"};
    HistoryFilter cable;
    cable.cable = "C-B";
    QTest::newRow("cable") << cable << newest << QStringList{"B"};
    HistoryFilter card;
    card.card = "pci:0000:03:00.0";
    QTest::newRow("card found unnamed, by its label") << card << newest << QStringList{"C"};
    // The slot without its "pci:" prefix matches nothing: the filter compares with the whole label
    // and not with the slot field.
    card.card = "0000:03:00.0";
    QTest::newRow("card, not its label") << card << newest << QStringList{};
    HistoryFilter failed;
    failed.result = "FAIL";
    QTest::newRow("result") << failed << newest << QStringList{"B", "A"};
    HistoryFilter range;
    // The bounds fall exactly on the start of A at 20 minutes and of B at 10. If either bound were
    // exclusive, one of the two would be missing from the result.
    range.since = std::chrono::system_clock::time_point(1'780'000'000'123'456us) - 20min;
    range.until = std::chrono::system_clock::time_point(1'780'000'000'123'456us) - 10min;
    QTest::newRow("since and until, both inclusive") << range << newest << QStringList{"B", "A"};
    HistoryFilter none;
    // Pasted into an SQL condition, this value would make it true for all records. Passed as a
    // value, it is merely a serial that no record has.
    none.serial = "A' OR '1'='1";
    QTest::newRow("quote in a value") << none << newest << QStringList{};
}

void SharedHistoryTest::readingFilters() {
    NEEDS_SERVER();
    QFETCH(HistoryFilter, filter);
    QFETCH(HistoryOrder, order);
    QFETCH(QStringList, serials);
    EmptyTheServer();
    SharedHistory history = Open();
    BenchRecord c = Record("C", "PASS", 30);
    c.card.setting.clear();
    c.card.pciSlot = "0000:03:00.0";
    BenchRecord a = Record("A", "FAIL", 20);
    // Index 3 is "1A.3", the only line in the four records whose verdict is not good, so the
    // entry's list of faulty lines must hold that name alone.
    a.lines[3].verdict = "reads-high";
    const std::vector<BenchRecord> records = {c, a, Record("B", "FAIL", 10),
                                              Record("A", "PASS", 0)};
    QVERIFY(!SendRecords(history, records).failure);
    QStringList found;
    for (const HistoryEntry& entry : ReadAll(history, filter, order)) {
        found << QString::fromStdString(entry.serial);
        // Found by id and not by serial, since two records carry the serial A and only the older
        // one has the bad line. Where the filter leaves that record out, this check does not run.
        if (entry.id == a.id) {
            QCOMPARE(entry.faultyLines, std::vector<std::string>{"1A.3"});
        }
    }
    QCOMPARE(found, serials);
}

void SharedHistoryTest::readingStopsWhenAsked() {
    NEEDS_SERVER();
    EmptyTheServer();
    SharedHistory history = Open();
    std::vector<BenchRecord> records;
    records.reserve(50);
    for (int i = 0; i < 50; ++i) {
        records.push_back(Record("S-" + std::to_string(i), "PASS", i));
    }
    QVERIFY(!SendRecords(history, records).failure);
    int seen = 0;
    // The callback returns true at 1 and 2 and false at 3, so it must be called exactly three
    // times for 50 records. Stopping early is not a failure, hence the empty result.
    QVERIFY(!ReadSharedHistory(history, {}, HistoryOrder::NewestFirst, HistoryDetail::Report,
                               [&seen](const HistoryEntry&) { return ++seen < 3; }));
    QCOMPARE(seen, 3);
    // The connection is ready for the next statement.
    QCOMPARE(ReadAll(history, {}).size(), size_t{50});
}

void SharedHistoryTest::recordFoundByItsIdOrAStartOfIt() {
    NEEDS_SERVER();
    EmptyTheServer();
    SharedHistory history = Open();
    BenchRecord first = Record("S-500", "PASS");
    BenchRecord second = Record("S-501", "PASS");
    // The two ids differ in their last digit alone, so any shorter start fits both and must be
    // refused as ambiguous, while the full id still picks one.
    first.id = "0123abcd-0000-4000-8000-000000000001";
    second.id = "0123abcd-0000-4000-8000-000000000002";
    QVERIFY(!SendRecords(history, {first, second}).failure);
    // Folds the three outcomes, an error, no record and a record, into one string, so that each
    // case below is a single comparison.
    auto serialFound = [&history](const std::string& id) -> std::string {
        Result<std::optional<BenchRecord>> found = FindSharedRecord(history, id);
        if (!found.ok()) {
            return "error: " + found.failure.error;
        }
        return *found.value ? (*found.value)->serial : "none";
    };
    QCOMPARE(serialFound(first.id), std::string("S-500"));
    QCOMPARE(serialFound("0123ABCD-0000-4000-8000-000000000002"), std::string("S-501"));
    QCOMPARE(serialFound("0123abcd-0000-4000-8000-0000000000"),
             std::string(
                 "error: \"0123abcd-0000-4000-8000-0000000000\" starts more than one record's id "
                 "(0123abcd-0000-4000-8000-000000000001, 0123abcd-0000-4000-8000-000000000002); "
                 "give more "
                 "of it"));
    // None of these may match. The percent sign and the underscore are wildcards in an SQL LIKE:
    // taken as such, "%" would fit both records and "0123_bcd" would fit their common start. The
    // empty text is a start of every id and still has to find nothing.
    for (const std::string& id : {RandomUuid(), std::string("0123abce"), std::string("not-a-uuid"),
                                  std::string(""), std::string("%"), std::string("0123_bcd")}) {
        QCOMPARE(serialFound(id), std::string("none"));
    }
}

void SharedHistoryTest::syncSendsEachRecordOnce() {
    NEEDS_SERVER();
    EmptyTheServer();
    QTemporaryDir folder;
    Result<HistoryStore> local = LocalStore(folder);
    QVERIFY2(local.ok(), local.failure.error.c_str());
    // More than one batch of them, kept while the server is down.
    const int count = 230;
    for (int i = 0; i < count; ++i) {
        // The first record lies 230 minutes back and the last one 1 minute, so no two share a
        // start time. The comparison of both listings at the end relies on that for a definite
        // order.
        QVERIFY(!local.value->Add(Record("S-" + std::to_string(i), "PASS", count - i)));
    }
    QVERIFY(!server_->Stop());
    SyncOutcome down = SendUnsentRecords(*local.value, Reaching());
    QVERIFY(down.failure);
    QVERIFY2(down.failure->error.find("could not be reached") != std::string::npos,
             down.failure->error.c_str());
    QCOMPARE(down.sent, size_t{0});
    // Nothing may be marked as sent when the sending failed, or these records would never reach
    // the server.
    QCOMPARE(local.value->Unsent().value->size(), size_t{count});
    QVERIFY(!server_->Start());
    // One was sent before, by a copy of this store: it counts as sent, and is kept once.
    const BenchRecord sentBefore = local.value->Unsent(1).value->at(0);
    SharedHistory history = Open();
    QVERIFY(!SendRecords(history, {sentBefore}).failure);
    SyncOutcome back = SendUnsentRecords(*local.value, Reaching());
    QVERIFY2(!back.failure, back.failure ? back.failure->error.c_str() : "");
    QCOMPARE(back.sent, size_t{count});
    // 230 sent but 229 new, as one was there before. It has to count as sent all the same,
    // otherwise the store would offer it again at each sync.
    QCOMPARE(back.added, size_t{count - 1});
    QVERIFY(local.value->Unsent().value->empty());
    SyncOutcome again = SendUnsentRecords(*local.value, Reaching());
    QVERIFY(!again.failure);
    QCOMPARE(again.sent, size_t{0});
    RawConnection raw(Reaching().connection);
    QCOMPARE(raw.Value("SELECT count(*) FROM dio_loopback_records"), std::to_string(count));
    QCOMPARE(raw.Value("SELECT count(DISTINCT id) FROM dio_loopback_records"),
             std::to_string(count));
    // The same records, oldest first, in both.
    std::vector<std::string> localIds;
    QVERIFY(!local.value->ForEach({}, HistoryOrder::OldestFirst, HistoryDetail::Line,
                                  [&localIds](const HistoryEntry& entry) {
                                      localIds.push_back(entry.id);
                                      return true;
                                  }));
    std::vector<std::string> sharedIds;
    for (const HistoryEntry& entry : ReadAll(history, {}, HistoryOrder::OldestFirst)) {
        sharedIds.push_back(entry.id);
    }
    QCOMPARE(sharedIds, localIds);
}

void SharedHistoryTest::serverStopped() {
    NEEDS_SERVER();
    // Connected before the server stops, to meet the case of a connection that dies while it is
    // held. The refused new connection further down is a separate path.
    SharedHistory before = Open();
    QVERIFY(!server_->Stop());
    const BenchRecord record = Record("S-300", "FAIL");
    // A connection that was open finds it gone when it sends.
    SendOutcome lost = SendRecords(before, {record, Record("S-301", "PASS")});
    // Two records were offered and neither may be listed as sent. The failure names the first one,
    // which is where the sending stopped.
    QVERIFY(lost.sent.empty());
    QVERIFY(lost.failure);
    QVERIFY2(lost.failure->error.find(record.id) != std::string::npos, lost.failure->error.c_str());
    // A new one is refused with the reason, in one line.
    Result<SharedHistory> opened = OpenSharedHistory(Reaching());
    QVERIFY(!opened.ok());
    QVERIFY2(opened.failure.error.find("could not be reached") != std::string::npos,
             opened.failure.error.c_str());
    // The fixture is reached through a Unix socket, whose file is gone once the server has
    // stopped. That is why the reason is a missing file and not a refused connection.
    QVERIFY2(opened.failure.error.find("No such file or directory") != std::string::npos,
             opened.failure.error.c_str());
    QVERIFY(opened.failure.error.find('\n') == std::string::npos);
    QVERIFY(!server_->Start());
    // Back: the record goes now, once.
    SharedHistory after = Open();
    // The same record that failed above goes through unchanged on a new connection, so the failed
    // attempt left nothing on the server that stands in its way.
    QCOMPARE(SendRecords(after, {record}).sent, std::vector<std::string>{record.id});
    QVERIFY(FindSharedRecord(after, record.id).value->has_value());
}

void SharedHistoryTest::serverThatNeverAnswers() {
    // A socket that takes the connection and never says a word: libpq's timeout ends the wait.
    QTemporaryDir folder("/tmp/silent-XXXXXX");
    QVERIFY(folder.isValid());
    // When host is a folder, libpq connects to the socket of this name in it, the number being its
    // default port.
    const std::string path = folder.filePath(".s.PGSQL.5432").toStdString();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes a connection to a listening socket even if accept is never called.
    // libpq thus gets through, sends its first message and waits for a reply that never comes.
    QCOMPARE(::listen(listener, 4), 0);
    QElapsedTimer waited;
    waited.start();
    Result<SharedHistory> opened = OpenSharedHistory(
        Target("/etc/x/history.conf", "host=" + folder.path() + " user=bench connect_timeout=2"));
    ::close(listener);
    QVERIFY(!opened.ok());
    QVERIFY2(opened.failure.error.find("timeout") != std::string::npos,
             opened.failure.error.c_str());
    // The connection asks for 2 seconds. The limit is much wider so that a slow machine does not
    // fail the test; it only has to show that the wait ends.
    QVERIFY2(waited.elapsed() < 30000, qPrintable(QString::number(waited.elapsed())));
}

void SharedHistoryTest::wrongPassword_data() {
    QTest::addColumn<QString>("passwordFile");  // its name, or empty for none
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("reason");
    QTest::newRow("wrong password") << "wrong.pgpass"
                                    << "Wrong-Battery-4412"
                                    << "password authentication failed for user";
    QTest::newRow("no password file") << ""
                                      << ""
                                      << "no password supplied";
}

void SharedHistoryTest::wrongPassword() {
    NEEDS_SERVER();
    QFETCH(QString, passwordFile);
    QFETCH(QString, password);
    QFETCH(QString, reason);
    QString connection = server_->Connection();
    if (!passwordFile.isEmpty()) {
        connection += " passfile=" + PasswordFile(files_, passwordFile, password);
    } else {
        // Names a file that does not exist instead of leaving the parameter out. Without it libpq
        // would look into the password file in the home folder of whoever runs the test, and the
        // outcome would depend on that.
        connection += " passfile=" + files_.filePath("absent.pgpass");
    }
    StderrCapture stderrText;
    Result<SharedHistory> opened = OpenSharedHistory(Target(connectionFile_, connection));
    QVERIFY(!opened.ok());
    QVERIFY2(opened.failure.error.find(reason.toStdString()) != std::string::npos,
             opened.failure.error.c_str());
    // The advice about the password file is required only where none was found. With a wrong
    // password in the file, the server's own reason is enough.
    QVERIFY2(
        opened.failure.error.find("password file") != std::string::npos || !passwordFile.isEmpty(),
        opened.failure.error.c_str());
    QVERIFY(opened.failure.error.find(connectionFile_.toStdString()) != std::string::npos);
    for (const std::string& text : {opened.failure.error, stderrText.Text()}) {
        QVERIFY2(text.find(kPassword.toStdString()) == std::string::npos, text.c_str());
        // The empty case comes first because find locates an empty string in any text, which would
        // fail the row that has no password.
        QVERIFY2(password.isEmpty() || text.find(password.toStdString()) == std::string::npos,
                 text.c_str());
    }
}

void SharedHistoryTest::newerTablesRefused() {
    NEEDS_SERVER();
    RawConnection raw(Reaching().connection);
    // Opened and dropped at once, so that the tables and their version exist even when this test
    // runs alone.
    Open();
    QCOMPARE(raw.Value("SELECT version FROM dio_loopback_schema"),
             std::to_string(kSharedSchemaVersion));
    raw.Value("UPDATE dio_loopback_schema SET version = version + 1");
    Result<SharedHistory> opened = OpenSharedHistory(Reaching());
    // Set back before the first check. A failing QVERIFY leaves the function, and with the raised
    // version still in place every later test would be refused.
    raw.Value("UPDATE dio_loopback_schema SET version = version - 1");
    QVERIFY(!opened.ok());
    QVERIFY2(opened.failure.error.find("newer than this program knows") != std::string::npos,
             opened.failure.error.c_str());
    QVERIFY(opened.failure.error.find('\n') == std::string::npos);
}

void SharedHistoryTest::firstUseByTwoBenchesAtOnce() {
    NEEDS_SERVER();
    RawConnection raw(Reaching().connection);
    // A database without tables is needed, so that making them is part of what the connections do
    // at the same moment. The fixture's own database was set up by earlier tests.
    raw.Value("DROP DATABASE IF EXISTS fresh");
    QCOMPARE(raw.Value("CREATE DATABASE fresh"), std::string(""));
    // One slot for each thread, sized beforehand, so no thread moves the others' text. The checks
    // wait until after join because a failing QVERIFY would only leave the lambda.
    std::vector<std::string> errors(4);
    std::vector<std::thread> benches;
    for (size_t i = 0; i < errors.size(); ++i) {
        // The index is captured by value, as the loop goes on changing it while the threads run.
        // The errors are shared by reference and must outlive the threads, which the joins below
        // make sure of.
        benches.emplace_back([this, i, &errors] {
            Result<SharedHistory> opened = OpenSharedHistory(Reaching("fresh"));
            errors[i] = opened.ok() ? "" : opened.failure.error;
            if (opened.ok()) {
                SendOutcome sent = SendRecords(*opened.value, {Record("S-4", "PASS")});
                errors[i] = sent.failure ? sent.failure->error : "";
            }
        });
    }
    for (std::thread& bench : benches) {
        bench.join();
    }
    for (const std::string& error : errors) {
        QVERIFY2(error.empty(), error.c_str());
    }
    RawConnection fresh(Reaching("fresh").connection);
    QCOMPARE(fresh.Value("SELECT count(*) FROM dio_loopback_records"), std::string("4"));
    // Four openings, one version row: the tables were set up once and the other connections found
    // them ready, instead of each adding a row of its own.
    QCOMPARE(fresh.Value("SELECT count(*) FROM dio_loopback_schema"), std::string("1"));
}

// The record id of a run's --json document, and what became of it.
struct RecordField {
    QString id;
    bool kept = false;
    std::optional<bool> sent;  // unset: no "shared" field
    QString why;
};
// Text that is not JSON, or lacks a record, gives empty objects all the way down: an empty id,
// kept false and sent unset. The caller's checks then fail with these values.
RecordField RecordOf(const QString& document) {
    const QJsonObject record =
        QJsonDocument::fromJson(document.toUtf8()).object()["record"].toObject();
    RecordField field;
    field.id = record["id"].toString();
    field.kept = record["kept"].toBool();
    // Asked for explicitly, since a missing field would otherwise read as false, the same as a
    // record that could not be sent.
    if (record.contains("shared")) {
        field.sent = record["shared"].toObject()["sent"].toBool();
        field.why = record["shared"].toObject()["why"].toString();
    }
    return field;
}

void SharedHistoryTest::programSendsItsRecord() {
    NEEDS_SERVER();
    EmptyTheServer();
    QTemporaryDir folder;
    const QString history = folder.filePath("history.db");
    ProgramRun run = RunProgram({"--json", "--record", "--serial", "S-900", "--cable", "C-900"},
                                Settings("sim:open=5", history));
    QCOMPARE(run.exitStatus, 1);
    QCOMPARE(run.err, QString());
    const RecordField record = RecordOf(run.out);
    QVERIFY(record.kept);
    QCOMPARE(record.sent, std::optional<bool>(true));
    QCOMPARE(UnsentIds(history), QStringList{});
    SharedHistory shared = Open();
    Result<std::optional<BenchRecord>> found = FindSharedRecord(shared, record.id.toStdString());
    QVERIFY2(found.ok() && *found.value, found.failure.error.c_str());
    QCOMPARE((*found.value)->serial, std::string("S-900"));
    QCOMPARE((*found.value)->cable, std::string("C-900"));
    QCOMPARE((*found.value)->result, std::string("FAIL"));
    QCOMPARE(FaultyLineNames(**found.value), (std::vector<std::string>{"1A.5", "2A.5"}));
}

void SharedHistoryTest::programWithTheServerDown() {
    NEEDS_SERVER();
    EmptyTheServer();
    QTemporaryDir folder;
    const QString history = folder.filePath("history.db");
    const QMap<QString, QString> settings = Settings("sim:open=5", history);
    QMap<QString, QString> alone = settings;
    // The yardstick run writes to a history of its own. In the shared file its record would count
    // among the unsent ones and upset the numbers below.
    alone["KIVLIB_HISTORY"] = folder.filePath("alone.db");
    alone["KIVLIB_HISTORY_SHARED"] = "off";
    const ProgramRun yardstick = RunProgram({"--record"}, alone);
    QVERIFY(!server_->Stop());
    // The verdict, the report and the exit status as without a shared history; one line more.
    const ProgramRun down = RunProgram({"--record"}, settings);
    QCOMPARE(down.exitStatus, yardstick.exitStatus);
    QCOMPARE(down.out, yardstick.out);
    QVERIFY2(down.err.startsWith("dio-loopback-diagnose: the record is kept in the local history, "
                                 "unsent: the shared history named in "),
             qPrintable(down.err));
    QVERIFY2(down.err.contains("could not be reached"), qPrintable(down.err));
    QCOMPARE(down.err.count('\n'), 1);
    QVERIFY(down.err.endsWith('\n'));
    const ProgramRun downJson = RunProgram({"--record", "--json"}, settings);
    QCOMPARE(downJson.exitStatus, 1);
    const RecordField unsent = RecordOf(downJson.out);
    QVERIFY(unsent.kept);
    QCOMPARE(unsent.sent, std::optional<bool>(false));
    QVERIFY2(unsent.why.contains("could not be reached"), qPrintable(unsent.why));
    // One from the plain run and one from the --json run. The yardstick's record is in alone.db.
    QCOMPARE(UnsentIds(history).size(), 2);
    QVERIFY(UnsentIds(history).contains(unsent.id));
    // Back: the next run sends its own record and the two kept while it was down, each once.
    QVERIFY(!server_->Start());
    const ProgramRun back = RunProgram({"--record", "--json"}, settings);
    QCOMPARE(back.exitStatus, 1);
    QCOMPARE(RecordOf(back.out).sent, std::optional<bool>(true));
    QCOMPARE(UnsentIds(history), QStringList{});
    RawConnection raw(Reaching().connection);
    // The two kept while the server was down and the one of this run. The next run brings the
    // count to 4, so what was sent before is not added again.
    QCOMPARE(raw.Value("SELECT count(*) FROM dio_loopback_records"), std::string("3"));
    QCOMPARE(raw.Value("SELECT count(*) FROM dio_loopback_records WHERE id = '" +
                       unsent.id.toStdString() + "'"),
             std::string("1"));
    QCOMPARE(RunProgram({"--record"}, settings).exitStatus, 1);
    QCOMPARE(raw.Value("SELECT count(*) FROM dio_loopback_records"), std::string("4"));
}

void SharedHistoryTest::programRefused_data() {
    QTest::addColumn<QString>("connection");  // "" for the fixture's, with the right password
    QTest::addColumn<int>("mode");            // of the connection file
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("secret");  // nowhere in the output
    // wrongPassword writes a file of the same name with other content. It is written anew here,
    // just before the rows of this test run.
    const QString wrongFile =
        "passfile=" + PasswordFile(files_, "wrong.pgpass", "Wrong-Staple-2291");
    QTest::newRow("wrong password") << server_->Connection() + " " + wrongFile << 0600
                                    << "password authentication failed for user \"bench\""
                                    << "Wrong-Staple-2291";
    QTest::newRow("password in the connection string")
        << server_->Connection() + " password=" + kPassword << 0600 << "carries a password"
        << kPassword;
    QTest::newRow("file others may read") << "" << 0644 << " may be read " << kPassword;
    // The right password in the program's environment is not taken: libpq's files alone are.
    QTest::newRow("PGPASSWORD alone")
        << server_->Connection() + " passfile=" + files_.filePath("absent.pgpass") << 0600
        << "no password supplied" << kPassword;
}

void SharedHistoryTest::programRefused() {
    NEEDS_SERVER();
    QFETCH(QString, connection);
    QFETCH(int, mode);
    QFETCH(QString, reason);
    QFETCH(QString, secret);
    EmptyTheServer();
    QTemporaryDir folder;
    const QString history = folder.filePath("history.db");
    QMap<QString, QString> settings = Settings("sim", history, connection);
    // The right password, in the environment of every row. libpq prefers PGPASSWORD to a password
    // file, so if the program let it through, the rows with a wrong or absent password file would
    // connect.
    settings["PGPASSWORD"] = kPassword;
    ::chmod(settings["KIVLIB_HISTORY_SHARED"].toLocal8Bit().constData(), static_cast<mode_t>(mode));
    for (const QStringList& args : {QStringList{"--record"}, QStringList{"--record", "--json"}}) {
        const ProgramRun run = RunProgram(args, settings);
        // The simulated card passes, and a shared history that can't be used must not change that
        // verdict. The trouble shows only as one line on stderr.
        QCOMPARE(run.exitStatus, 0);
        QVERIFY2(run.err.contains("the record is kept in the local history, unsent: "),
                 qPrintable(run.err));
        QVERIFY2(run.err.contains(reason), qPrintable(run.err));
        QCOMPARE(run.err.count('\n'), 1);
        for (const QString& text : {run.out, run.err}) {
            QVERIFY2(!text.contains(secret), qPrintable(text));
            QVERIFY2(!text.contains(kPassword), qPrintable(text));
            QVERIFY2(!text.contains("host="), qPrintable(text));
        }
    }
    // One record for each of the two runs above. They are kept locally although sending was
    // refused, and the server must hold none.
    QCOMPARE(UnsentIds(history).size(), 2);
    RawConnection raw(Reaching().connection);
    QCOMPARE(raw.Value("SELECT count(*) FROM dio_loopback_records"), std::string("0"));
}

// The ids in a --history --json listing, newest first.
QStringList ListedIds(const QString& document) {
    // Anything but a JSON array gives an empty list, so a failed run shows as missing ids in the
    // comparison.
    QStringList ids;
    const QJsonArray records = QJsonDocument::fromJson(document.toUtf8()).array();
    for (const QJsonValue record : records) {
        ids << record.toObject()["id"].toString();
    }
    return ids;
}

void SharedHistoryTest::historyReadsTheSharedOne() {
    NEEDS_SERVER();
    EmptyTheServer();
    QTemporaryDir folder;
    // Two benches, each with its own history, sending to the one server.
    const QMap<QString, QString> first = Settings("sim", folder.filePath("first.db"));
    // Copied instead of made by a second call of Settings. The two benches differ in their local
    // history alone and share one connection file.
    QMap<QString, QString> second = first;
    second["KIVLIB_HISTORY"] = folder.filePath("second.db");
    const QString a = RecordOf(RunProgram({"--record", "--json", "--serial", "A"}, first).out).id;
    // This one run uses a card with an open line, so that B fails and A passes and the filter by
    // verdict has something to tell apart. The change is made on a copy, and second itself stays
    // as it was.
    const QString b = RecordOf(RunProgram({"--record", "--json", "--serial", "B"},
                                          [&] {
                                              QMap<QString, QString> failing = second;
                                              failing["KIVLIB_CARD"] = "sim:open=5";
                                              return failing;
                                          }())
                                   .out)
                          .id;
    QVERIFY(!a.isEmpty() && !b.isEmpty());
    // Every bench's records, from either bench; this bench's own alone with --local.
    ProgramRun shared = RunProgram({"--history", "--json"}, first);
    QCOMPARE(shared.exitStatus, 0);
    // B was recorded by the other bench and later, so it comes first. The same command with
    // --local gives A alone.
    QCOMPARE(ListedIds(shared.out), (QStringList{b, a}));
    ProgramRun local = RunProgram({"--history", "--json", "--local"}, first);
    QCOMPARE(local.exitStatus, 0);
    QCOMPARE(ListedIds(local.out), QStringList{a});
    ProgramRun lines = RunProgram({"--history"}, second);
    QCOMPARE(lines.exitStatus, 0);
    QVERIFY2(lines.out.contains(b.left(8)) && lines.out.contains(a.left(8)), qPrintable(lines.out));
    QCOMPARE(lines.err,
             "2 records in the shared history named in " + second["KIVLIB_HISTORY_SHARED"] + "\n");
    // The filters, the summary and --show, on the server.
    ProgramRun failed = RunProgram({"--history", "--json", "--verdict", "fail"}, first);
    QCOMPARE(ListedIds(failed.out), QStringList{b});
    ProgramRun summary = RunProgram({"--history", "--summary", "serial", "--csv"}, first);
    QCOMPARE(summary.exitStatus, 0);
    QVERIFY2(summary.out.contains("A,") && summary.out.contains("B,"), qPrintable(summary.out));
    ProgramRun shown = RunProgram({"--show", b.left(8)}, first);
    QCOMPARE(shown.exitStatus, 0);
    QVERIFY2(shown.out.contains("FAIL"), qPrintable(shown.out));
    // The start of the id is the one found a moment ago on the server. This bench's own history
    // does not hold B, so --local must not find it.
    QCOMPARE(RunProgram({"--show", b.left(8), "--local"}, first).exitStatus, 1);
    // The server down: said with a word on --local, which still reads.
    QVERIFY(!server_->Stop());
    // The server is down for this single run and started again before the checks, so a failing
    // check does not leave it stopped for the next test.
    ProgramRun down = RunProgram({"--history"}, first);
    QVERIFY(!server_->Start());
    QCOMPARE(down.exitStatus, 2);
    QVERIFY2(down.err.contains("could not be reached") &&
                 down.err.contains("--local reads this bench's own history"),
             qPrintable(down.err));
    QCOMPARE(down.err.count('\n'), 1);
}

void SharedHistoryTest::syncSendsWhatTheRunsCouldNot() {
    NEEDS_SERVER();
    EmptyTheServer();
    QTemporaryDir folder;
    const QString history = folder.filePath("history.db");
    const QMap<QString, QString> settings = Settings("sim", history);
    const QString file = settings["KIVLIB_HISTORY_SHARED"];
    QVERIFY(!server_->Stop());
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(RunProgram({"--record"}, settings).exitStatus, 0);
    }
    ProgramRun down = RunProgram({"--history", "--sync"}, settings);
    // Unlike a run, whose exit status keeps to the verdict, a sync has nothing to do but send.
    // Failing at that is therefore an error of the command.
    QCOMPARE(down.exitStatus, 2);
    QVERIFY2(down.err.startsWith("dio-loopback-diagnose: no record sent to the shared history "
                                 "named in " +
                                 file + "; 2 records left unsent: "),
             qPrintable(down.err));
    QVERIFY(!server_->Start());
    // The listing of the shared history says what it lacks.
    ProgramRun listed = RunProgram({"--history"}, settings);
    // A listing does not send anything itself: the server is back, yet it reports none there and
    // two waiting. An empty listing is no error.
    QCOMPARE(listed.exitStatus, 0);
    QCOMPARE(listed.err, "no records in the shared history named in " + file +
                             " (without this bench's 2 records not sent yet: --history --sync "
                             "sends them)\n");
    ProgramRun synced = RunProgram({"--history", "--sync"}, settings);
    QCOMPARE(synced.exitStatus, 0);
    QCOMPARE(synced.out, "sent 2 records to the shared history named in " + file +
                             " (2 new to it, 0 there already); none left unsent\n");
    QCOMPARE(UnsentIds(history), QStringList{});
    // A second sync right after the first finds nothing to do, which still counts as success.
    ProgramRun again = RunProgram({"--history", "--sync", "--json"}, settings);
    QCOMPARE(again.exitStatus, 0);
    const QJsonObject report = QJsonDocument::fromJson(again.out.toUtf8()).object();
    QCOMPARE(report["sent"].toInt(), 0);
    QCOMPARE(report["unsent"].toInt(), 0);
    QCOMPARE(report["shared"].toString(), "the shared history named in " + file);
    RawConnection raw(Reaching().connection);
    QCOMPARE(raw.Value("SELECT count(*) FROM dio_loopback_records"), std::string("2"));
    // With no shared history named there is nothing to send to.
    QMap<QString, QString> alone = settings;
    alone["KIVLIB_HISTORY_SHARED"] = "off";
    ProgramRun nowhere = RunProgram({"--history", "--sync"}, alone);
    QCOMPARE(nowhere.exitStatus, 2);
    QVERIFY2(nowhere.err.contains("KIVLIB_HISTORY_SHARED=off names no shared history to send to"),
             qPrintable(nowhere.err));
}

// Starts the tests with a QCoreApplication, so no display is needed. The .moc file below is
// included because the Q_OBJECT class is declared in a .cpp file; without it the class would lack
// its meta-object code and not link.
QTEST_GUILESS_MAIN(SharedHistoryTest)
#include "tst_shared_history.moc"
