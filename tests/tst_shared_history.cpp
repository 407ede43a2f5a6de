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
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "records/shared_store.h"
#include "tests/postgres_server.h"
#include "tests/stderr_capture.h"

namespace {

using namespace std::chrono_literals;

const QString kPassword = "Correct-Horse-7731";

std::string RandomUuid() {
    static std::mt19937_64 random{std::random_device{}()};
    const uint64_t high = random();
    const uint64_t low = random();
    char text[40];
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
    record.outcome = result == "PASS" ? RunOutcome::Pass : RunOutcome::Fail;
    record.exitStatus = result == "PASS" ? 0 : 1;
    record.portAccesses = 1234;
    record.report = "{\"result\": \"" + result + "\"}";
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

// A connection file for `connection`, the user's own and readable by the user alone.
QString ConnectionFile(const QTemporaryDir& folder, const QString& name, const QString& text) {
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
    return ConnectionFile(folder, name,
                          QString("*:*:*:") + PostgresServer::kRole + ":" + password + "\n");
}

SharedHistoryTarget Target(const QString& file, const QString& connection) {
    return {file.toStdString(), connection.toStdString()};
}

// Straight to the server, for what the test looks at or sets up behind the store's back.
struct RawConnection {
    explicit RawConnection(const std::string& text)
        : connection(PQconnectdb(text.c_str()), PQfinish) {
        PQsetNoticeProcessor(
            connection.get(), [](void*, const char*) {}, nullptr);
    }
    std::string Value(const std::string& sql) {
        std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(connection.get(), sql.c_str()),
                                                              PQclear);
        const ExecStatusType status = PQresultStatus(result.get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            return "error: " + std::string(PQresultErrorMessage(result.get()));
        }
        return PQntuples(result.get()) > 0 ? PQgetvalue(result.get(), 0, 0) : "";
    }
    std::unique_ptr<PGconn, void (*)(PGconn*)> connection;
};

}  // namespace

Q_DECLARE_METATYPE(ConnectionFileFacts)
Q_DECLARE_METATYPE(BenchRecord)
Q_DECLARE_METATYPE(SharedHistoryFilter)

class SharedHistoryTest : public QObject {
    Q_OBJECT
  private slots:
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
    void unknownIdIsNoRecord();
    void serverStopped();
    void serverThatNeverAnswers();
    void wrongPassword_data();
    void wrongPassword();
    void newerTablesRefused();
    void firstUseByTwoBenchesAtOnce();

  private:
    // A target whose connection string reaches the fixture's database with the right password.
    SharedHistoryTarget Reaching(const QString& database = "postgres") const {
        return Target(connectionFile_, server_->Connection(database) + " passfile=" + passFile_);
    }
    SharedHistory Open() {
        Result<SharedHistory> history = OpenSharedHistory(Reaching());
        if (!history.ok()) {
            qFatal("the shared history does not open: %s", history.failure.error.c_str());
        }
        return std::move(*history.value);
    }
    std::vector<BenchRecord> ReadAll(SharedHistory& history, const SharedHistoryFilter& filter) {
        std::vector<BenchRecord> records;
        std::optional<Failure> failure = ReadSharedHistory(history, filter, [&](BenchRecord&& r) {
            records.push_back(std::move(r));
            return true;
        });
        if (failure) {
            qWarning("reading failed: %s", failure->error.c_str());
        }
        return records;
    }
    void EmptyTheServer() {
        RawConnection raw(Reaching().connection);
        raw.Value("TRUNCATE dio_loopback_records CASCADE");
    }

    QTemporaryDir files_;
    QString connectionFile_;
    QString passFile_;
    std::unique_ptr<PostgresServer> server_;
    bool serverRuns_ = false;
};

void SharedHistoryTest::initTestCase() {
    QVERIFY(files_.isValid());
    connectionFile_ = files_.filePath("history.conf");
    passFile_ = PasswordFile(files_, "pgpass", kPassword);
    if (PostgresServer::Missing()) {
        return;
    }
    server_ = std::make_unique<PostgresServer>(POSTGRES_FOLDER, kPassword);
    if (std::optional<QString> failed = server_->Make()) {
        QFAIL(qPrintable(*failed));
    }
    serverRuns_ = true;
}

void SharedHistoryTest::cleanupTestCase() {
    server_.reset();
}

#define NEEDS_SERVER()                                                    \
    do {                                                                  \
        if (std::optional<QString> missing = PostgresServer::Missing()) { \
            QSKIP(qPrintable(*missing));                                  \
        }                                                                 \
        QVERIFY(serverRuns_);                                             \
    } while (false)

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
    QTest::newRow("root:root 0640") << ConnectionFileFacts{true, 0, 0, 0100640} << false << "";
    QTest::newRow("root:iocard 0640 named")
        << ConnectionFileFacts{true, 0, iocard, 0100640} << true << "";
    QTest::newRow("group may write") << ConnectionFileFacts{true, 0, iocard, 0100660} << false
                                     << "may be written by others than root (mode 0660)";
    QTest::newRow("anyone may read") << ConnectionFileFacts{true, 0, iocard, 0100644} << false
                                     << "may be read by anyone (mode 0644)";
    QTest::newRow("anyone may write") << ConnectionFileFacts{true, 0, 0, 0100602} << false
                                      << "may be written by others than root (mode 0602)";
    QTest::newRow("another group reads")
        << ConnectionFileFacts{true, 0, staff, 0100640} << false << "may be read by the group";
    QTest::newRow("another group, no access")
        << ConnectionFileFacts{true, 0, staff, 0100600} << false << "";
    QTest::newRow("bench file of a user")
        << ConnectionFileFacts{true, user, user, 0100600} << false << "must be root's";
    QTest::newRow("own file named") << ConnectionFileFacts{true, user, user, 0100600} << true << "";
    QTest::newRow("own file others read") << ConnectionFileFacts{true, user, user, 0100640} << true
                                          << "may be read or written by others than you";
    QTest::newRow("another user's file")
        << ConnectionFileFacts{true, other, other, 0100600} << true << "must be root's";
    QTest::newRow("not a regular file")
        << ConnectionFileFacts{false, 0, 0, 0010600} << false << "is not a regular file";
}

void SharedHistoryTest::connectionFileChecked() {
    QFETCH(ConnectionFileFacts, facts);
    QFETCH(bool, namedByUser);
    QFETCH(QString, refusal);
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
    QCOMPARE(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    found = FindSharedHistory(fifo.toStdString(), absent);
    QVERIFY(!found.ok());
    QVERIFY2(found.failure.error.find("not a regular file") != std::string::npos,
             found.failure.error.c_str());
    // Another user's file, even one root names.
    if (::geteuid() == 0) {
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
    for (const std::string& text :
         {parameters.failure.error, opened.failure.error, stderrText.Text()}) {
        QVERIFY2(text.find("Hunter2") == std::string::npos, text.c_str());
        QVERIFY2(text.find("host=db") == std::string::npos, text.c_str());
    }
}

void SharedHistoryTest::connectionParametersAdded() {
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
    fail.lines[5] = {"1A.5", 5, 1, "shorted", {"1A.6", "1A.7"}, "bridged to 1A.6 and 1A.7"};
    fail.lines[30] = {"2A.6", 6, 2, "crossed", {"2A.7"}, "reads what 2A.7 drives"};
    fail.lines[31] = {"2A.7", 7, 2, "intermittent", {}, "reads differ between rounds"};
    fail.repeat = 10;
    fail.note = "after the repair: «ünïcode» and 'quotes', \"too\"; DROP TABLE x; --";
    QTest::newRow("fail with partners") << fail;
    BenchRecord noCard = Record("", "no card answers");
    noCard.outcome = RunOutcome::NoCardAnswers;
    noCard.exitStatus = 2;
    noCard.lines.clear();
    noCard.directions = {2};
    noCard.card.base.reset();
    QTest::newRow("no card answers, no lines, no base") << noCard;
    BenchRecord pci = Record("S-102", "PASS");
    pci.card = {"pci:0000:03:00.0", "PCI card", false,  0xe000, "",    "", "",
                "0000:03:00.0",     0x1307,     0x000b, 0x1307, 0x000b};
    QTest::newRow("PCI card") << pci;
    BenchRecord comedi = Record("S-103", "stopped by SIGTERM");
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
    simulated.portAccesses = 18'446'744'073'709ULL;
    QTest::newRow("simulated") << simulated;
}

void SharedHistoryTest::recordReachesTheServer() {
    NEEDS_SERVER();
    QFETCH(BenchRecord, record);
    SharedHistory history = Open();
    SendOutcome sent = SendRecords(history, {record});
    QVERIFY2(!sent.failure, sent.failure ? sent.failure->error.c_str() : "");
    QCOMPARE(sent.sent, std::vector<std::string>{record.id});
    Result<std::optional<BenchRecord>> back = ReadSharedRecord(history, record.id);
    QVERIFY2(back.ok(), back.failure.error.c_str());
    QVERIFY(back.value->has_value());
    const BenchRecord& read = **back.value;
    QCOMPARE(read.lines, record.lines);
    QCOMPARE(read.card, record.card);
    QCOMPARE(read.started, record.started);
    QVERIFY(read == record);
    // A second connection, as another bench, reads the same.
    SharedHistory other = Open();
    SharedHistoryFilter bySerial;
    bySerial.serial = record.serial;
    bySerial.cable = record.cable;
    std::vector<BenchRecord> found = ReadAll(other, bySerial);
    QCOMPARE(found.size(), size_t{1});
    QVERIFY(found[0] == record);
}

void SharedHistoryTest::recordSentTwiceIsKeptOnce() {
    NEEDS_SERVER();
    EmptyTheServer();
    SharedHistory history = Open();
    const BenchRecord record = Record("S-200", "PASS");
    BenchRecord changedCopy = record;
    changedCopy.note = "a later copy of the same record";
    SendOutcome first = SendRecords(history, {record, record});
    SharedHistory otherBench = Open();
    SendOutcome again = SendRecords(otherBench, {changedCopy});
    QVERIFY(!first.failure && !again.failure);
    // Each counts as sent, so that the local store marks it; the server keeps the first.
    QCOMPARE(first.sent, (std::vector<std::string>{record.id, record.id}));
    QCOMPARE(again.sent, std::vector<std::string>{record.id});
    RawConnection raw(Reaching().connection);
    QCOMPARE(raw.Value("SELECT count(*) FROM dio_loopback_records"), std::string("1"));
    QCOMPARE(raw.Value("SELECT count(*) FROM dio_loopback_lines"), std::string("48"));
    QCOMPARE(raw.Value("SELECT note FROM dio_loopback_records"), std::string(""));
}

void SharedHistoryTest::readingFilters_data() {
    QTest::addColumn<SharedHistoryFilter>("filter");
    QTest::addColumn<QStringList>("serials");  // newest first
    QTest::newRow("all, newest first") << SharedHistoryFilter{} << QStringList{"A", "B", "A", "C"};
    SharedHistoryFilter serial;
    serial.serial = "A";
    QTest::newRow("serial") << serial << QStringList{"A", "A"};
    SharedHistoryFilter cable;
    cable.cable = "C-B";
    QTest::newRow("cable") << cable << QStringList{"B"};
    SharedHistoryFilter card;
    card.card = "pci:0000:03:00.0";
    QTest::newRow("card by setting") << card << QStringList{"C"};
    card.card = "0000:03:00.0";
    QTest::newRow("card by slot") << card << QStringList{"C"};
    SharedHistoryFilter failed;
    failed.result = "fail";
    QTest::newRow("result, any case") << failed << QStringList{"B", "A"};
    SharedHistoryFilter range;
    range.from = std::chrono::system_clock::time_point(1'780'000'000'123'456us) - 20min;
    range.until = std::chrono::system_clock::time_point(1'780'000'000'123'456us) - 10min;
    QTest::newRow("from inclusive, until exclusive") << range << QStringList{"A"};
    SharedHistoryFilter limited;
    limited.limit = 2;
    QTest::newRow("limit") << limited << QStringList{"A", "B"};
    SharedHistoryFilter none;
    none.serial = "A' OR '1'='1";
    QTest::newRow("quote in a value") << none << QStringList{};
}

void SharedHistoryTest::readingFilters() {
    NEEDS_SERVER();
    QFETCH(SharedHistoryFilter, filter);
    QFETCH(QStringList, serials);
    EmptyTheServer();
    SharedHistory history = Open();
    BenchRecord c = Record("C", "PASS", 30);
    c.card.setting = "pci:0000:03:00.0";
    c.card.pciSlot = "0000:03:00.0";
    const std::vector<BenchRecord> records = {c, Record("A", "FAIL", 20), Record("B", "FAIL", 10),
                                              Record("A", "PASS", 0)};
    QVERIFY(!SendRecords(history, records).failure);
    QStringList found;
    for (const BenchRecord& record : ReadAll(history, filter)) {
        found << QString::fromStdString(record.serial);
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
    QVERIFY(!ReadSharedHistory(history, {}, [&seen](BenchRecord&&) { return ++seen < 3; }));
    QCOMPARE(seen, 3);
    // The connection is ready for the next statement.
    QCOMPARE(ReadAll(history, {}).size(), size_t{50});
}

void SharedHistoryTest::unknownIdIsNoRecord() {
    NEEDS_SERVER();
    SharedHistory history = Open();
    for (const std::string& id : {RandomUuid(), std::string("not-a-uuid"), std::string("")}) {
        Result<std::optional<BenchRecord>> found = ReadSharedRecord(history, id);
        QVERIFY2(found.ok(), found.failure.error.c_str());
        QVERIFY(!found.value->has_value());
    }
}

void SharedHistoryTest::serverStopped() {
    NEEDS_SERVER();
    SharedHistory before = Open();
    QVERIFY(!server_->Stop());
    const BenchRecord record = Record("S-300", "FAIL");
    // A connection that was open finds it gone when it sends.
    SendOutcome lost = SendRecords(before, {record, Record("S-301", "PASS")});
    QVERIFY(lost.sent.empty());
    QVERIFY(lost.failure);
    QVERIFY2(lost.failure->error.find(record.id) != std::string::npos, lost.failure->error.c_str());
    // A new one is refused with the reason, in one line.
    Result<SharedHistory> opened = OpenSharedHistory(Reaching());
    QVERIFY(!opened.ok());
    QVERIFY2(opened.failure.error.find("could not be reached") != std::string::npos,
             opened.failure.error.c_str());
    QVERIFY2(opened.failure.error.find("No such file or directory") != std::string::npos,
             opened.failure.error.c_str());
    QVERIFY(opened.failure.error.find('\n') == std::string::npos);
    QVERIFY(!server_->Start());
    // Back: the record goes now, once.
    SharedHistory after = Open();
    QCOMPARE(SendRecords(after, {record}).sent, std::vector<std::string>{record.id});
    QVERIFY(ReadSharedRecord(after, record.id).value->has_value());
}

void SharedHistoryTest::serverThatNeverAnswers() {
    // A socket that takes the connection and never says a word: libpq's timeout ends the wait.
    QTemporaryDir folder("/tmp/silent-XXXXXX");
    QVERIFY(folder.isValid());
    const std::string path = folder.filePath(".s.PGSQL.5432").toStdString();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    QCOMPARE(::listen(listener, 4), 0);
    QElapsedTimer waited;
    waited.start();
    Result<SharedHistory> opened = OpenSharedHistory(
        Target("/etc/x/history.conf", "host=" + folder.path() + " user=bench connect_timeout=2"));
    ::close(listener);
    QVERIFY(!opened.ok());
    QVERIFY2(opened.failure.error.find("timeout") != std::string::npos,
             opened.failure.error.c_str());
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
        connection += " passfile=" + files_.filePath("absent.pgpass");
    }
    StderrCapture stderrText;
    Result<SharedHistory> opened = OpenSharedHistory(Target(connectionFile_, connection));
    QVERIFY(!opened.ok());
    QVERIFY2(opened.failure.error.find(reason.toStdString()) != std::string::npos,
             opened.failure.error.c_str());
    QVERIFY2(
        opened.failure.error.find("password file") != std::string::npos || !passwordFile.isEmpty(),
        opened.failure.error.c_str());
    QVERIFY(opened.failure.error.find(connectionFile_.toStdString()) != std::string::npos);
    for (const std::string& text : {opened.failure.error, stderrText.Text()}) {
        QVERIFY2(text.find(kPassword.toStdString()) == std::string::npos, text.c_str());
        QVERIFY2(password.isEmpty() || text.find(password.toStdString()) == std::string::npos,
                 text.c_str());
    }
}

void SharedHistoryTest::newerTablesRefused() {
    NEEDS_SERVER();
    RawConnection raw(Reaching().connection);
    Open();
    QCOMPARE(raw.Value("SELECT version FROM dio_loopback_schema"),
             std::to_string(kSharedSchemaVersion));
    raw.Value("UPDATE dio_loopback_schema SET version = version + 1");
    Result<SharedHistory> opened = OpenSharedHistory(Reaching());
    raw.Value("UPDATE dio_loopback_schema SET version = version - 1");
    QVERIFY(!opened.ok());
    QVERIFY2(opened.failure.error.find("newer than this program knows") != std::string::npos,
             opened.failure.error.c_str());
    QVERIFY(opened.failure.error.find('\n') == std::string::npos);
}

void SharedHistoryTest::firstUseByTwoBenchesAtOnce() {
    NEEDS_SERVER();
    RawConnection raw(Reaching().connection);
    raw.Value("DROP DATABASE IF EXISTS fresh");
    QCOMPARE(raw.Value("CREATE DATABASE fresh"), std::string(""));
    std::vector<std::string> errors(4);
    std::vector<std::thread> benches;
    for (size_t i = 0; i < errors.size(); ++i) {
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
    QCOMPARE(fresh.Value("SELECT count(*) FROM dio_loopback_schema"), std::string("1"));
}

QTEST_GUILESS_MAIN(SharedHistoryTest)
#include "tst_shared_history.moc"
