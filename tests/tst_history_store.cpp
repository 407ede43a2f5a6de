// The bench's history: what a record of each kind of run holds, the store that keeps it
// (schema, order, filters, ids, what the shared store takes), the checks before a file is
// trusted, two writers at once and a writer killed half way through.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <set>

#include "card/chooser/card_chooser.h"
#include "card/port_library.h"
#include "diagnose/diagnose_command.h"
#include "diagnose/run_record.h"
#include "diagnose/stop_signals.h"
#include "records/local_history.h"
#include "records/record_fields.h"
#include "tests/child_exit.h"
#include "tests/logging_backend.h"

namespace {

// The record RunDiagnosis makes of a run on the card installed, with `options`.
BenchRecord RecordOf(const DiagnoseOptions& options, RecordFate* fate = nullptr) {
    BenchRecord kept;
    RunRecording recording;
    recording.bench = "bench-7";
    recording.user = "ada";
    recording.keep = [&kept](const BenchRecord& record) -> std::optional<Failure> {
        kept = record;
        return std::nullopt;
    };
    RunDiagnosis(options, recording);
    if (fate != nullptr) {
        *fate = KeepRecord(kept, options, recording);
    }
    return kept;
}

BenchRecord RecordOfSimulated(const std::string& card) {
    OpenSimulatedPortLibrary(PortSettings{card, {}, {}});
    DiagnoseOptions options;
    options.record = true;
    BenchRecord record = RecordOf(options);
    ResetPortLibrary();
    return record;
}

const RecordedLine* LineNamed(const BenchRecord& record, const std::string& name) {
    for (const RecordedLine& line : record.lines) {
        if (line.name == name) {
            return &line;
        }
    }
    return nullptr;
}

std::vector<std::string> FaultyNames(const BenchRecord& record) {
    std::vector<std::string> names;
    for (const RecordedLine& line : record.lines) {
        if (line.verdict != "good") {
            names.push_back(line.name);
        }
    }
    return names;
}

HistoryStore OpenStore(const QString& path) {
    Result<std::optional<std::string>> file =
        PrepareHistoryFile(HistoryPlace{path.toStdString(), false}, HistoryUse::Write);
    if (!file.ok()) {
        qFatal("%s", file.failure.error.c_str());
    }
    Result<HistoryStore> store = HistoryStore::Open(**file.value, true);
    if (!store.ok()) {
        qFatal("%s", store.failure.error.c_str());
    }
    return std::move(*store.value);
}

// A query's one value, straight from SQLite.
QString Query(const QString& path, const QString& sql) {
    sqlite3* db = nullptr;
    QString value;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &statement, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            value =
                QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        } else {
            value = QString("query failed: ") + sqlite3_errmsg(db);
        }
        sqlite3_finalize(statement);
    } else {
        value = QString("cannot open: ") + sqlite3_errmsg(db);
    }
    sqlite3_close(db);
    return value;
}

void Execute(const QString& path, const QString& sql) {
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &error);
    const QString why = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    QVERIFY2(rc == SQLITE_OK, qPrintable(why));
}

std::vector<HistoryEntry> Entries(HistoryStore& store, const HistoryFilter& filter = {},
                                  HistoryOrder order = HistoryOrder::NewestFirst) {
    std::vector<HistoryEntry> entries;
    std::optional<Failure> failed =
        store.ForEach(filter, order, HistoryDetail::Fields, [&entries](const HistoryEntry& entry) {
            entries.push_back(entry);
            return true;
        });
    if (failed) {
        qWarning("%s", failed->error.c_str());
    }
    return entries;
}

BenchRecord Made(const std::string& serial, const std::string& result, int minutesAgo) {
    BenchRecord record;
    record.id = NewRecordId();
    record.started = std::chrono::system_clock::now() - std::chrono::minutes(minutesAgo);
    record.serial = serial;
    record.cable = "C-" + serial;
    record.card.setting = serial == "B" ? "comedi:/dev/comedi1" : "comedi:/dev/comedi0";
    record.result = result;
    record.directions = {1, 2};
    record.report = "{}";
    return record;
}

// A card reached by raw port access at `base`, as KIVLIB_CARD names it.
CardFacts RawCardAt(int32_t base) {
    CardFacts facts;
    facts.kind = CardKind::RawPorts;
    facts.setting = "0x300";
    facts.base = base;
    facts.ports = "ioperm";
    return facts;
}

// A backend that answers as a chip's latches do and sends SIGTERM to the process at access
// `at`: a stop signal in the middle of a run.
class SignallingBackend final : public PortBackend {
  public:
    explicit SignallingBackend(int at) : at_(at) {}
    uint8_t In(int offset) override {
        Count();
        return latches_[offset];
    }
    void Out(int offset, uint8_t value) override {
        Count();
        latches_[offset] = value;
    }

  private:
    void Count() {
        if (++accesses_ == at_) {
            ::raise(SIGTERM);
        }
    }
    int at_;
    int accesses_ = 0;
    std::array<uint8_t, 8> latches_{};
};

}  // namespace

class HistoryStoreTest : public QObject {
    Q_OBJECT

  private slots:
    void recordOfEachVerdict_data();
    void recordOfEachVerdict();
    void recordOfRunsThatJudgedNothing_data();
    void recordOfRunsThatJudgedNothing();
    void recordOfCardLost();
    void recordOfTheCard_data();
    void recordOfTheCard();
    void whoseRunsAreKept_data();
    void whoseRunsAreKept();
    void schemaMadeAndChecked();
    void refusedFiles_data();
    void refusedFiles();
    void listingOrderAndFilters();
    void findByIdOrItsStart();
    void unsentAndSent();
    void trustedPlaces_data();
    void trustedPlaces();
    void refusedPlaces_data();
    void refusedPlaces();
    void placeFromSettings_data();
    void placeFromSettings();
    void twoWritersAtOnce();
    void killedWriterLeavesHistoryWhole();
    void typedText_data();
    void typedText();
    void isoTimes_data();
    void isoTimes();
};

void HistoryStoreTest::recordOfEachVerdict_data() {
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("result");
    QTest::addColumn<int>("exitStatus");
    QTest::addColumn<QStringList>("faulty");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QStringList>("partners");
    QTest::newRow("good") << "sim"
                          << "PASS" << 0 << QStringList{} << "1B.3"
                          << "good" << QStringList{};
    QTest::newRow("open") << "sim:open=5"
                          << "FAIL" << 1 << QStringList{"1A.5", "2A.5"} << "2A.5"
                          << "reads-high" << QStringList{};
    QTest::newRow("stuck at 1") << "sim:stuck1=12"
                                << "FAIL" << 1 << QStringList{"1B.4", "2B.4"} << "1B.4"
                                << "reads-high" << QStringList{};
    QTest::newRow("stuck at 0") << "sim:stuck0=23"
                                << "FAIL" << 1 << QStringList{"1C.7", "2C.7"} << "1C.7"
                                << "reads-low" << QStringList{};
    QTest::newRow("short") << "sim:short=8+9"
                           << "FAIL" << 1 << QStringList{"1B.0", "1B.1", "2B.0", "2B.1"} << "2B.1"
                           << "shorted" << QStringList{"2B.0"};
    QTest::newRow("swap") << "sim:swap=15+16"
                          << "FAIL" << 1 << QStringList{"1B.7", "1C.0", "2B.7", "2C.0"} << "1B.7"
                          << "crossed" << QStringList{"1C.0"};
}

// A run's record, for each fault the simulated cable makes: the result, the faulty line tests
// by name, one line's verdict and partners, and the record kept whole by the store.
void HistoryStoreTest::recordOfEachVerdict() {
    QFETCH(QString, card);
    QFETCH(QString, result);
    QFETCH(int, exitStatus);
    QFETCH(QStringList, faulty);
    QFETCH(QString, line);
    QFETCH(QString, verdict);
    QFETCH(QStringList, partners);
    const BenchRecord record = RecordOfSimulated(card.toStdString());
    QCOMPARE(QString::fromStdString(record.result), result);
    QCOMPARE(record.exitStatus, exitStatus);
    QCOMPARE(record.outcome, exitStatus == 0 ? RunOutcome::Pass : RunOutcome::Fail);
    QStringList names;
    for (const std::string& name : FaultyNames(record)) {
        names << QString::fromStdString(name);
    }
    QCOMPARE(names, faulty);
    const RecordedLine* finding = LineNamed(record, line.toStdString());
    QVERIFY(finding != nullptr);
    QCOMPARE(QString::fromStdString(finding->verdict), verdict);
    QStringList partnerNames;
    for (const std::string& partner : finding->partners) {
        partnerNames << QString::fromStdString(partner);
    }
    QCOMPARE(partnerNames, partners);
    QCOMPARE(finding->detail.empty(), verdict == "good");
    // Both directions, every line; the accesses as the run makes them: two checks of 20 and
    // two directions of 2 + 6 * 50 patterns, and the 3 zeros at the end.
    QCOMPARE(record.lines.size(), size_t{48});
    QCOMPARE(record.portAccesses, uint64_t{2 * 20 + 2 * (2 + 6 * 50) + 3});
    QCOMPARE(record.directions, (std::vector<int>{1, 2}));
    QVERIFY(record.card.simulated);
    QCOMPARE(record.card.base, std::optional<int32_t>(0x300));
    QCOMPARE(record.bench, std::string("bench-7"));
    QCOMPARE(record.user, std::string("ada"));
    QCOMPARE(record.id.size(), size_t{36});
    // The report is the run's own document, whose result it is.
    const QJsonObject report =
        QJsonDocument::fromJson(QByteArray::fromStdString(record.report)).object();
    QCOMPARE(report["result"].toString(), result);
    QCOMPARE(report["faulty"].toInt(), faulty.size());
    QVERIFY(QString::fromStdString(record.printed).startsWith(result + "\nCard: simulated card"));

    QTemporaryDir dir;
    HistoryStore store = OpenStore(dir.filePath("history.db"));
    QCOMPARE(store.Add(record), std::nullopt);
    Result<std::optional<BenchRecord>> found = store.Find(record.id);
    QVERIFY(found.ok() && *found.value);
    // Time is kept to the microsecond.
    BenchRecord expected = record;
    expected.started = std::chrono::time_point_cast<std::chrono::microseconds>(record.started);
    QVERIFY(**found.value == expected);
    const std::vector<HistoryEntry> entries = Entries(store);
    QCOMPARE(entries.size(), size_t{1});
    QCOMPARE(entries[0].faultyLines, FaultyNames(record));
    QCOMPARE(entries[0].result, record.result);
}

void HistoryStoreTest::recordOfRunsThatJudgedNothing_data() {
    QTest::addColumn<int>("kind");  // 0 no card answers, 1 stopped by a signal
    QTest::addColumn<QString>("result");
    QTest::addColumn<int>("exitStatus");
    QTest::addColumn<QString>("why");
    QTest::newRow("no card answers")
        << 0 << "NO-CARD-ANSWERS" << 2 << "dio-loopback-diagnose: no card answers at 0x300";
    QTest::newRow("stopped") << 1 << "STOPPED" << 128 + SIGTERM
                             << "dio-loopback-diagnose: ended by SIGTERM before the diagnosis "
                                "was complete";
}

// A run that reached its card and judged no line is recorded too, with how it ended.
void HistoryStoreTest::recordOfRunsThatJudgedNothing() {
    QFETCH(int, kind);
    QFETCH(QString, result);
    QFETCH(int, exitStatus);
    QFETCH(QString, why);
    ChildExit ended = RunInChild([&] {
        InstallStopSignals();
        std::unique_ptr<PortBackend> backend;
        if (kind == 0) {
            backend = std::make_unique<LatchingStub>(
                0x300, std::set<uint16_t>{0x300, 0x301, 0x302, 0x304, 0x305, 0x306});
        } else {
            backend = std::make_unique<SignallingBackend>(100);
        }
        InstallPortLibrary(CardFound(
            RawCardAt(0x300), "card at 0x300, ports reached through ioperm", std::move(backend)));
        DiagnoseOptions options;
        options.serial = "SN-1";
        RecordFate fate;
        const BenchRecord record = RecordOf(options, &fate);
        std::printf(
            "%s\n%d\n%zu\n%s\n%s\n%d\n%s", record.result.c_str(), record.exitStatus,
            record.lines.size(), record.serial.c_str(),
            nlohmann::ordered_json::parse(record.report)["result"].get<std::string>().c_str(),
            fate.kept ? 1 : 0, record.printed.c_str());
    });
    QVERIFY(ended.exited);
    const QStringList lines = QString::fromStdString(ended.stdoutText).split('\n');
    QVERIFY2(lines.size() >= 7, ended.stdoutText.c_str());
    QCOMPARE(lines[0], result);
    QCOMPARE(lines[1].toInt(), exitStatus);
    QCOMPARE(lines[2], QString("0"));
    QCOMPARE(lines[3], QString("SN-1"));
    QCOMPARE(lines[4], result);
    QCOMPARE(lines[5], QString("1"));  // a real card's run is kept without --record
    QVERIFY2(lines[6].startsWith(why), qPrintable(lines[6]));
}

// A port access that fails ends the program at once; the record is kept first, into the
// history the run was given.
void HistoryStoreTest::recordOfCardLost() {
    QTemporaryDir dir;
    const QString path = dir.filePath("history.db");
    class Failing final : public PortBackend {
      public:
        uint8_t In(int) override {
            if (++reads_ == 30) {
                EndOnPortFailure("reading port 0x304 through /dev/port failed: Input/output error");
            }
            return latch_;
        }
        void Out(int, uint8_t value) override { latch_ = value; }

      private:
        int reads_ = 0;
        uint8_t latch_ = 0;
    };
    ChildExit ended = RunInChild([&] {
        InstallPortLibrary(
            CardFound(RawCardAt(0x300), "card at 0x300", std::make_unique<Failing>()));
        RunRecording recording;
        recording.keep = [&path](const BenchRecord& record) {
            return KeepInHistory(HistoryPlace{path.toStdString(), false}, record);
        };
        DiagnoseOptions options;
        options.cable = "K-9";
        RunDiagnosis(options, recording);
    });
    QVERIFY(ended.exited);
    QCOMPARE(ended.status, 2);
    QCOMPARE(QString::fromStdString(ended.stderrText),
             QString("dio-loopback-diagnose: the card could not be reached: reading port 0x304 "
                     "through /dev/port failed: Input/output error\n"));
    QCOMPARE(Query(path, "SELECT result || ' ' || cable || ' ' || exit_status FROM records"),
             QString("CARD-LOST K-9 2"));
    QCOMPARE(Query(path, "SELECT count(*) FROM record_lines"), QString("0"));
}

void HistoryStoreTest::recordOfTheCard_data() {
    QTest::addColumn<bool>("comedi");
    QTest::newRow("a PCI card through Comedi, found by itself") << true;
    QTest::newRow("an ISA card by raw port access") << false;
}

// How the card was reached, as the card layer's facts say it, kept whole and read back.
void HistoryStoreTest::recordOfTheCard() {
    QFETCH(bool, comedi);
    CardFacts facts = RawCardAt(0x300);
    if (comedi) {
        facts.kind = CardKind::KernelDriver;
        facts.setting = "comedi:/dev/comedi0";
        facts.foundByItself = true;
        facts.comediNode = "/dev/comedi0";
        facts.comediDriver = "8255_pci";
        facts.comediBoard = "pci-dio48h";
        facts.pciSlot = "0000:03:00.0";
        facts.pciIds = PciIds{0x1093, 0x0b20, 0x1093, 0x0b21};
        facts.attachedBase = 0x2c0;
    }
    InstallPortLibrary(
        CardFound(facts, "the card", std::make_unique<LatchingStub>(0x300, std::set<uint16_t>{})));
    const BenchRecord record = RecordOf(DiagnoseOptions{});
    ResetPortLibrary();
    const RecordedCard& card = record.card;
    QCOMPARE(card.setting, facts.setting);
    QCOMPARE(card.description, std::string("the card"));
    QVERIFY(!card.simulated);
    QCOMPARE(card.base, std::optional<int32_t>(comedi ? 0x2c0 : 0x300));
    QCOMPARE(card.comediNode, facts.comediNode);
    QCOMPARE(card.comediDriver, facts.comediDriver);
    QCOMPARE(card.comediBoard, facts.comediBoard);
    QCOMPARE(card.pciSlot, facts.pciSlot);
    QCOMPARE(card.pciVendor, comedi ? std::optional<uint16_t>(0x1093) : std::nullopt);
    QCOMPARE(card.pciSubsystemDevice, comedi ? std::optional<uint16_t>(0x0b21) : std::nullopt);

    QTemporaryDir dir;
    HistoryStore store = OpenStore(dir.filePath("history.db"));
    QCOMPARE(store.Add(record), std::nullopt);
    QCOMPARE((*store.Find(record.id).value)->card, card);
    QCOMPARE(Entries(store)[0].cardLabel, facts.setting);
}

void HistoryStoreTest::whoseRunsAreKept_data() {
    QTest::addColumn<bool>("simulated");
    QTest::addColumn<bool>("record");
    QTest::addColumn<bool>("noRecord");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<QString>("why");
    QTest::newRow("real card") << false << false << false << true << "";
    QTest::newRow("real card, --no-record") << false << false << true << false << "--no-record";
    QTest::newRow("simulated") << true << false << false << false
                               << "a run on the simulated card is recorded only with --record";
    QTest::newRow("simulated, --record") << true << true << false << true << "";
}

void HistoryStoreTest::whoseRunsAreKept() {
    QFETCH(bool, simulated);
    QFETCH(bool, record);
    QFETCH(bool, noRecord);
    QFETCH(bool, kept);
    QFETCH(QString, why);
    BenchRecord run;
    run.card.simulated = simulated;
    DiagnoseOptions options;
    options.record = record;
    options.noRecord = noRecord;
    int keeps = 0;
    RunRecording recording;
    recording.keep = [&keeps](const BenchRecord&) -> std::optional<Failure> {
        ++keeps;
        return std::nullopt;
    };
    RecordFate fate = KeepRecord(run, options, recording);
    QCOMPARE(fate.kept, kept);
    QCOMPARE(keeps, kept ? 1 : 0);
    QVERIFY(!fate.failed);
    QCOMPARE(QString::fromStdString(fate.why), why);
    // A history that fails: the fate says so, and why.
    recording.keep = [](const BenchRecord&) -> std::optional<Failure> {
        return Failure{"/x/history.db: database or disk is full"};
    };
    fate = KeepRecord(run, options, recording);
    QCOMPARE(fate.failed, kept);
}

void HistoryStoreTest::schemaMadeAndChecked() {
    QTemporaryDir dir;
    const QString path = dir.filePath("history.db");
    {
        HistoryStore store = OpenStore(path);
        QCOMPARE(store.SchemaVersion(), kHistorySchemaVersion);
        QCOMPARE(store.Add(Made("A", "PASS", 1)), std::nullopt);
    }
    QCOMPARE(Query(path, "PRAGMA user_version"), QString::number(kHistorySchemaVersion));
    QCOMPARE(Query(path, "PRAGMA journal_mode"), QString("wal"));
    QCOMPARE(Query(path, "PRAGMA application_id"), QString::number(0x44494F4C));
    // Opened again: nothing made twice, the record still there.
    Result<std::optional<HistoryStore>> reading =
        OpenHistoryForReading(HistoryPlace{path.toStdString(), false});
    QVERIFY(reading.ok() && *reading.value);
    QCOMPARE(Entries(**reading.value).size(), size_t{1});
    // A newer program's history: one line, for writing and for reading alike.
    Execute(path, "PRAGMA user_version = 7");
    for (bool writable : {true, false}) {
        Result<HistoryStore> newer = HistoryStore::Open(path.toStdString(), writable);
        QVERIFY(!newer.ok());
        QCOMPARE(QString::fromStdString(newer.failure.error),
                 path +
                     ": the history's schema is version 7, newer than this program knows (1): "
                     "a newer dio-loopback wrote it; read and record with that one");
        QVERIFY(newer.failure.error.find('\n') == std::string::npos);
    }
    QCOMPARE(Query(path, "SELECT count(*) FROM records"), QString("1"));
}

void HistoryStoreTest::refusedFiles_data() {
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("why");
    QTest::newRow("not a database")
        << QByteArray("this is a text file, not a history\n").repeated(200)
        << "file is not a database (the file is damaged or is no SQLite database)";
    QTest::newRow("another program's database")
        << QByteArray() << "this is no dio-loopback history";
}

// A file that is not this program's history is refused and left as it was.
void HistoryStoreTest::refusedFiles() {
    QFETCH(QByteArray, contents);
    QFETCH(QString, why);
    QTemporaryDir dir;
    const QString path = dir.filePath("history.db");
    if (contents.isEmpty()) {
        Execute(path, "CREATE TABLE invoices (number INTEGER); INSERT INTO invoices VALUES (1)");
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
    QFile before(path);
    QVERIFY(before.open(QIODevice::ReadOnly));
    const QByteArray was = before.readAll();
    std::optional<Failure> failed =
        KeepInHistory(HistoryPlace{path.toStdString(), false}, Made("A", "PASS", 1));
    QVERIFY(failed);
    QVERIFY2(QString::fromStdString(failed->error).contains(why), failed->error.c_str());
    QVERIFY2(failed->error.starts_with(path.toStdString()), failed->error.c_str());
    QFile after(path);
    QVERIFY(after.open(QIODevice::ReadOnly));
    QCOMPARE(after.readAll(), was);
}

void HistoryStoreTest::listingOrderAndFilters() {
    QTemporaryDir dir;
    HistoryStore store = OpenStore(dir.filePath("history.db"));
    for (const BenchRecord& record :
         {Made("A", "FAIL", 50), Made("A", "PASS", 40), Made("B", "PASS", 30),
          Made("C", "NO-CARD-ANSWERS", 20), Made("A", "PASS", 10)}) {
        QCOMPARE(store.Add(record), std::nullopt);
    }
    auto serials = [](const std::vector<HistoryEntry>& entries) {
        QString text;
        for (const HistoryEntry& entry : entries) {
            text += QString::fromStdString(entry.serial + entry.result.substr(0, 1));
        }
        return text;
    };
    QCOMPARE(serials(Entries(store)), QString("APCNBPAPAF"));
    QCOMPARE(serials(Entries(store, {}, HistoryOrder::OldestFirst)), QString("AFAPBPCNAP"));
    HistoryFilter filter;
    filter.serial = "A";
    QCOMPARE(serials(Entries(store, filter)), QString("APAPAF"));
    filter.result = "PASS";
    QCOMPARE(serials(Entries(store, filter)), QString("APAP"));
    filter = {};
    filter.cable = "C-B";
    QCOMPARE(serials(Entries(store, filter)), QString("BP"));
    filter = {};
    filter.card = "comedi:/dev/comedi1";
    QCOMPARE(serials(Entries(store, filter)), QString("BP"));
    filter = {};
    filter.since = std::chrono::system_clock::now() - std::chrono::minutes(35);
    filter.until = std::chrono::system_clock::now() - std::chrono::minutes(15);
    QCOMPARE(serials(Entries(store, filter)), QString("CNBP"));
    // A serial that looks like SQL is a serial.
    filter = {};
    filter.serial = "A' OR '1'='1";
    QCOMPARE(serials(Entries(store, filter)), QString());
    QCOMPARE(store.Add(Made("x'); DROP TABLE records; --", "PASS", 5)), std::nullopt);
    QCOMPARE(Entries(store).size(), size_t{6});
    // The caller stops the listing when it has enough.
    int seen = 0;
    QCOMPARE(store.ForEach({}, HistoryOrder::NewestFirst, HistoryDetail::Line,
                           [&seen](const HistoryEntry&) { return ++seen < 2; }),
             std::nullopt);
    QCOMPARE(seen, 2);
}

void HistoryStoreTest::findByIdOrItsStart() {
    QTemporaryDir dir;
    HistoryStore store = OpenStore(dir.filePath("history.db"));
    BenchRecord first = Made("A", "PASS", 2);
    first.id = "0123abcd-0000-4000-8000-000000000001";
    BenchRecord second = Made("B", "FAIL", 1);
    second.id = "0123abff-0000-4000-8000-000000000002";
    QCOMPARE(store.Add(first), std::nullopt);
    QCOMPARE(store.Add(second), std::nullopt);
    // The same id twice: refused, the first one kept as it was.
    BenchRecord again = second;
    again.serial = "changed";
    QVERIFY(store.Add(again));
    QCOMPARE((*store.Find(second.id).value)->serial, std::string("B"));
    QCOMPARE((*store.Find("0123ABCD").value)->id, first.id);
    QVERIFY(!*store.Find("0123abce").value);
    Result<std::optional<BenchRecord>> ambiguous = store.Find("0123ab");
    QVERIFY(!ambiguous.ok());
    QVERIFY2(ambiguous.failure.error.find("starts more than one record's id") != std::string::npos,
             ambiguous.failure.error.c_str());
}

void HistoryStoreTest::unsentAndSent() {
    QTemporaryDir dir;
    HistoryStore store = OpenStore(dir.filePath("history.db"));
    std::vector<BenchRecord> records = {Made("A", "PASS", 3), Made("B", "FAIL", 2),
                                        Made("C", "PASS", 1)};
    records[1].lines = {RecordedLine{"1A.5", 5, 1, "reads-high", {}, "always reads 1"}};
    for (const BenchRecord& record : records) {
        QCOMPARE(store.Add(record), std::nullopt);
    }
    Result<std::vector<BenchRecord>> unsent = store.Unsent();
    QVERIFY(unsent.ok());
    QCOMPARE(unsent.value->size(), size_t{3});
    QCOMPARE((*unsent.value)[0].id, records[0].id);  // oldest first
    QCOMPARE((*unsent.value)[1].lines, records[1].lines);
    QCOMPARE(store.Unsent(2).value->size(), size_t{2});
    QCOMPARE(store.MarkSent({records[0].id, records[1].id}), std::nullopt);
    unsent = store.Unsent();
    QCOMPARE(unsent.value->size(), size_t{1});
    QCOMPARE((*unsent.value)[0].id, records[2].id);
    QVERIFY(Entries(store)[2].sent);
    QVERIFY(!Entries(store)[0].sent);
}

void HistoryStoreTest::trustedPlaces_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("mode");
    QTest::newRow("new file") << "new"
                              << "600";
    QTest::newRow("new file in a shared folder") << "setgid"
                                                 << "660";
    QTest::newRow("own link") << "own link"
                              << "600";
    QTest::newRow("root's link") << "root link"
                                 << "600";
}

// A history this user may trust is written, and a new one made with the folder's sharing.
void HistoryStoreTest::trustedPlaces() {
    QFETCH(QString, kind);
    QFETCH(QString, mode);
    if (kind == "root link" && ::geteuid() != 0) {
        QSKIP("a link of root's is made by root");
    }
    QTemporaryDir dir;
    const QString folder = dir.filePath("bench");
    QVERIFY(QDir().mkdir(folder));
    QVERIFY(::chmod(folder.toUtf8().constData(), kind == "setgid" ? 02770 : 0750) == 0);
    const QString file = folder + "/history.db";
    QString path = file;
    if (kind.endsWith("link")) {
        path = dir.filePath("link.db");
        QVERIFY(::symlink(file.toUtf8().constData(), path.toUtf8().constData()) == 0);
        const uid_t owner = kind == "own link" ? ::geteuid() : 0;
        QVERIFY(::lchown(path.toUtf8().constData(), owner, static_cast<gid_t>(-1)) == 0);
    }
    const ::mode_t was = ::umask(022);
    std::optional<Failure> failed =
        KeepInHistory(HistoryPlace{path.toStdString(), false}, Made("A", "PASS", 1));
    ::umask(was);
    QVERIFY2(!failed, failed ? failed->error.c_str() : "");
    struct stat info {};
    QVERIFY(::lstat(file.toUtf8().constData(), &info) == 0);
    QVERIFY(S_ISREG(info.st_mode));
    QCOMPARE(QString::number(info.st_mode & 0777, 8), mode);
    QCOMPARE(Query(file, "SELECT serial FROM records"), QString("A"));
}

void HistoryStoreTest::refusedPlaces_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why");
    QTest::newRow("another user's link")
        << "planted link"
        << "is a symbolic link made by uid 64999; the history does not follow "
           "another user's link";
    QTest::newRow("folder anyone may write") << "open folder"
                                             << "may be written by anyone (mode 0777)";
    QTest::newRow("sticky folder anyone may write") << "sticky folder"
                                                    << "may be written by anyone (mode 1777)";
    QTest::newRow("file anyone may write") << "open file"
                                           << "may be written by anyone (mode 0666)";
    QTest::newRow("not a file") << "fifo"
                                << "is not a regular file";
    QTest::newRow("link to nowhere") << "dangling link"
                                     << "is a symbolic link that leads nowhere";
}

// A history another user could have planted or may change: refused, with the reason, and
// nothing written anywhere.
void HistoryStoreTest::refusedPlaces() {
    QFETCH(QString, kind);
    QFETCH(QString, why);
    if (kind == "planted link" && ::geteuid() != 0) {
        QSKIP("another user's link is made by root");
    }
    QTemporaryDir dir;
    const QString folder = dir.filePath("bench");
    QVERIFY(QDir().mkdir(folder));
    QString path = folder + "/history.db";
    const QString target = dir.filePath("precious");
    {
        QFile precious(target);
        QVERIFY(precious.open(QIODevice::WriteOnly));
        precious.write("root's own file\n");
    }
    const QByteArray bytes = path.toUtf8();
    if (kind == "planted link") {
        QVERIFY(::symlink(target.toUtf8().constData(), bytes.constData()) == 0);
        QVERIFY(::lchown(bytes.constData(), 64999, 64999) == 0);
    } else if (kind == "dangling link") {
        QVERIFY(::symlink("/nonexistent/history.db", bytes.constData()) == 0);
    } else if (kind == "open folder" || kind == "sticky folder") {
        QVERIFY(::chmod(folder.toUtf8().constData(), kind == "open folder" ? 0777 : 01777) == 0);
    } else if (kind == "open file") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(::chmod(bytes.constData(), 0666) == 0);
    } else if (kind == "fifo") {
        QVERIFY(::mkfifo(bytes.constData(), 0600) == 0);
    }
    std::optional<Failure> failed =
        KeepInHistory(HistoryPlace{path.toStdString(), false}, Made("A", "PASS", 1));
    QVERIFY(failed);
    QVERIFY2(QString::fromStdString(failed->error).contains(why), failed->error.c_str());
    QVERIFY(failed->error.find('\n') == std::string::npos);
    QFile precious(target);
    QVERIFY(precious.open(QIODevice::ReadOnly));
    QCOMPARE(precious.readAll(), QByteArray("root's own file\n"));
    // Nothing made beside it.
    const QStringList made =
        QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    QCOMPARE(made, kind == "open folder" || kind == "sticky folder" ? QStringList{}
                                                                    : QStringList{"history.db"});
}

void HistoryStoreTest::placeFromSettings_data() {
    QTest::addColumn<QString>("history");
    QTest::addColumn<QString>("xdg");
    QTest::addColumn<QString>("home");
    QTest::addColumn<bool>("benchFolder");
    QTest::addColumn<QString>("path");  // "off", a path, or "refused: ..."
    QTest::newRow("bench") << QString() << "/x"
                           << "/home/ada" << true << "/var/lib/dio-loopback/history.db";
    QTest::newRow("XDG") << QString() << "/x/data"
                         << "/home/ada" << false << "/x/data/dio-loopback/history.db";
    QTest::newRow("home") << QString() << QString() << "/home/ada" << false
                          << "/home/ada/.local/share/dio-loopback/history.db";
    QTest::newRow("relative XDG ignored")
        << QString() << "data"
        << "/home/ada" << false << "/home/ada/.local/share/dio-loopback/history.db";
    QTest::newRow("named") << "/srv/h.db"
                           << "/x"
                           << "/home/ada" << true << "/srv/h.db";
    QTest::newRow("off") << "off"
                         << "/x"
                         << "/home/ada" << true << "off";
    QTest::newRow("relative named")
        << "h.db"
        << "/x"
        << "/home/ada" << false
        << "refused: KIVLIB_HISTORY takes an absolute path to the history file, or off, not "
           "\"h.db\"";
    QTest::newRow("no home") << QString() << QString() << QString() << false
                             << "refused: there is no home folder to keep the history in";
}

void HistoryStoreTest::placeFromSettings() {
    QFETCH(QString, history);
    QFETCH(QString, xdg);
    QFETCH(QString, home);
    QFETCH(bool, benchFolder);
    QFETCH(QString, path);
    auto setting = [](const QString& text) {
        return text.isNull() ? std::nullopt : std::optional<std::string>(text.toStdString());
    };
    Result<HistoryPlace> place = ChooseHistoryPlace(
        HistorySettings{setting(history), setting(xdg), setting(home), {}}, benchFolder);
    if (path.startsWith("refused: ")) {
        QVERIFY(!place.ok());
        QVERIFY2(QString::fromStdString(place.failure.error).startsWith(path.mid(9)),
                 place.failure.error.c_str());
        return;
    }
    QVERIFY(place.ok());
    QCOMPARE(place.value->off() ? QString("off") : QString::fromStdString(place.value->path), path);
    QCOMPARE(place.value->userDefault, !benchFolder && history.isNull());
}

// Two diagnoses of two cards in one PC, recording at the same moment: both kept, whole.
void HistoryStoreTest::twoWritersAtOnce() {
    QTemporaryDir dir;
    const QString path = dir.filePath("history.db");
    const BenchRecord run = RecordOfSimulated("sim:open=5");
    constexpr int kEach = 40;
    std::vector<pid_t> writers;
    for (int writer = 0; writer < 2; ++writer) {
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kEach; ++i) {
                BenchRecord record = run;
                record.id = NewRecordId();
                record.serial = "W" + std::to_string(writer);
                if (std::optional<Failure> failed =
                        KeepInHistory(HistoryPlace{path.toStdString(), false}, record)) {
                    std::fprintf(stderr, "writer %d: %s\n", writer, failed->error.c_str());
                    ++failures;
                }
            }
            ::_exit(failures);
        }
        writers.push_back(pid);
    }
    for (pid_t pid : writers) {
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }
    QCOMPARE(Query(path, "PRAGMA integrity_check"), QString("ok"));
    QCOMPARE(Query(path, "SELECT count(*) FROM records WHERE serial = 'W0'"),
             QString::number(kEach));
    QCOMPARE(Query(path, "SELECT count(*) FROM records WHERE serial = 'W1'"),
             QString::number(kEach));
    QCOMPARE(Query(path, "SELECT count(*) FROM record_lines"), QString::number(2 * kEach * 48));
}

// SIGKILL at any moment of recording: the history stays whole, every record in it whole.
void HistoryStoreTest::killedWriterLeavesHistoryWhole() {
    QTemporaryDir dir;
    const QString path = dir.filePath("history.db");
    const BenchRecord run = RecordOfSimulated("sim:short=8+9");
    QCOMPARE(KeepInHistory(HistoryPlace{path.toStdString(), false}, run), std::nullopt);
    for (int round = 0; round < 8; ++round) {
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            for (;;) {
                BenchRecord record = run;
                record.id = NewRecordId();
                KeepInHistory(HistoryPlace{path.toStdString(), false}, record);
            }
        }
        QTest::qWait(15 + 7 * round);
        QCOMPARE(::kill(pid, SIGKILL), 0);
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(Query(path, "PRAGMA integrity_check"), QString("ok"));
        QCOMPARE(Query(path,
                       "SELECT count(*) FROM records r WHERE (SELECT count(*) FROM "
                       "record_lines l WHERE l.record_id = r.id) != 48 OR NOT EXISTS "
                       "(SELECT 1 FROM record_reports p WHERE p.record_id = r.id)"),
                 QString("0"));
    }
    QVERIFY(Query(path, "SELECT count(*) FROM records").toInt() > 0);
    // And the next run records on.
    QCOMPARE(KeepInHistory(HistoryPlace{path.toStdString(), false}, Made("next", "PASS", 0)),
             std::nullopt);
}

void HistoryStoreTest::typedText_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("longest");
    QTest::addColumn<QString>("why");  // empty: taken
    QTest::newRow("serial") << QByteArray("SN-2026/0042") << 100 << "";
    QTest::newRow("UTF-8, counted in characters") << QByteArray(
                                                         "K\xc3\xa4"
                                                         "bel \xe2\x84\x96 7")
                                                  << 9 << "";
    QTest::newRow("one character too many")
        << QByteArray(101, 'x') << 100 << "--serial takes at most 100 characters, not 101";
    QTest::newRow("tab") << QByteArray("a\tb") << 100
                         << "--serial holds a control character (U+0009 at character 2)";
    QTest::newRow("newline") << QByteArray("a\n") << 100
                             << "--serial holds a control character (U+000A at character 2)";
    QTest::newRow("escape") << QByteArray("\x1b[2J") << 100
                            << "--serial holds a control character (U+001B at character 1)";
    QTest::newRow("DEL") << QByteArray("a\x7f") << 100
                         << "--serial holds a control character (U+007F at character 2)";
    QTest::newRow("C1 control") << QByteArray(
                                       "a\xc2\x9b"
                                       "1m")
                                << 100
                                << "--serial holds a control character (U+009B at character 2)";
    QTest::newRow("not UTF-8") << QByteArray("M\xfcller") << 100
                               << "--serial is not UTF-8 text (byte 2)";
}

void HistoryStoreTest::typedText() {
    QFETCH(QByteArray, text);
    QFETCH(int, longest);
    QFETCH(QString, why);
    std::optional<Failure> refused = CheckTypedText(
        "--serial", std::string_view(text.constData(), static_cast<size_t>(text.size())),
        static_cast<size_t>(longest));
    if (why.isEmpty()) {
        QVERIFY2(!refused, refused ? refused->error.c_str() : "");
    } else {
        QVERIFY(refused);
        QVERIFY2(QString::fromStdString(refused->error).startsWith(why), refused->error.c_str());
    }
}

void HistoryStoreTest::isoTimes_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("endOfDay");
    QTest::addColumn<QString>("time");  // as IsoTime gives it back, or empty: refused
    QTest::newRow("date") << "2026-12-25" << false << "2026-12-25T00:00:00.000Z";
    QTest::newRow("date, end of day") << "2026-12-25" << true << "2026-12-25T23:59:59.999Z";
    QTest::newRow("minutes") << "2026-12-25T18:14" << true << "2026-12-25T18:14:00.000Z";
    QTest::newRow("seconds, Z") << "2026-12-25T18:14:37Z" << false << "2026-12-25T18:14:37.000Z";
    QTest::newRow("space") << "2026-12-25 18:14:37" << false << "2026-12-25T18:14:37.000Z";
    QTest::newRow("leap day") << "2028-02-29" << false << "2028-02-29T00:00:00.000Z";
    QTest::newRow("no such day") << "2026-02-30" << false << "";
    QTest::newRow("hour 24") << "2026-12-25T24:00" << false << "";
    QTest::newRow("words") << "yesterday" << false << "";
    QTest::newRow("cut short") << "2026-12" << false << "";
}

void HistoryStoreTest::isoTimes() {
    QFETCH(QString, text);
    QFETCH(bool, endOfDay);
    QFETCH(QString, time);
    Result<std::chrono::system_clock::time_point> parsed =
        ParseIsoTime(text.toStdString(), endOfDay);
    QCOMPARE(parsed.ok(), !time.isEmpty());
    if (parsed.ok()) {
        QCOMPARE(QString::fromStdString(IsoTime(*parsed.value)), time);
    }
}

QTEST_GUILESS_MAIN(HistoryStoreTest)
#include "tst_history_store.moc"
