/*
 * Keeps bench records in an SQLite file, each spread over three tables: a row of facts, its line
 * findings and its report. Opening checks whose file it is and its schema version, and a writable
 * open then builds or migrates the tables in one transaction. Writes run in a transaction that is
 * rolled back on an early return; listings stream row by row to a callback, while lookups gather
 * ids first and then load each record whole. SQL text and C++ are tied by position alone, so
 * column lists, bind chains and readers must change together.
 */
#include "records/history_store.h"

#include <sqlite3.h>

#include <cstring>
#include <thread>
#include <utility>

#include "records/record_fields.h"

namespace {

// The first SQLite whose open refuses a link (SQLITE_OPEN_NOFOLLOW).
constexpr int kLeastSqlite = 3031000;

// "DIOL": marks the file as this program's history, not some other SQLite database.
constexpr int kApplicationId = 0x44494F4C;

// Every step from one schema version to the next, in order: step i makes version i + 1.
constexpr const char* kSchemaSteps[] = {
    R"sql(
CREATE TABLE records (
    id TEXT PRIMARY KEY NOT NULL,
    started_us INTEGER NOT NULL,
    duration_ms INTEGER NOT NULL,
    bench TEXT NOT NULL,
    user_name TEXT NOT NULL,
    version TEXT NOT NULL,
    card TEXT NOT NULL,
    card_setting TEXT NOT NULL,
    card_description TEXT NOT NULL,
    simulated INTEGER NOT NULL,
    card_base INTEGER,
    comedi_node TEXT NOT NULL,
    comedi_driver TEXT NOT NULL,
    comedi_board TEXT NOT NULL,
    pci_slot TEXT NOT NULL,
    pci_vendor INTEGER,
    pci_device INTEGER,
    pci_subsystem_vendor INTEGER,
    pci_subsystem_device INTEGER,
    serial TEXT NOT NULL,
    cable TEXT NOT NULL,
    note TEXT NOT NULL,
    directions TEXT NOT NULL,
    repeat INTEGER NOT NULL,
    result TEXT NOT NULL,
    exit_status INTEGER NOT NULL,
    faulty TEXT NOT NULL,
    port_accesses INTEGER NOT NULL,
    sent INTEGER NOT NULL DEFAULT 0
);
-- All that a listing's line shows, in the order it lists: --history reads this alone.
CREATE INDEX records_by_time ON records (started_us, id, serial, cable, card, simulated, result,
                                         faulty);
CREATE INDEX records_by_serial ON records (serial, started_us);
CREATE INDEX records_by_cable ON records (cable, started_us);
CREATE INDEX records_unsent ON records (started_us) WHERE sent = 0;
CREATE TABLE record_lines (
    record_id TEXT NOT NULL REFERENCES records (id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    name TEXT NOT NULL,
    line INTEGER NOT NULL,
    direction INTEGER NOT NULL,
    verdict TEXT NOT NULL,
    partners TEXT NOT NULL,
    detail TEXT NOT NULL,
    PRIMARY KEY (record_id, position)
) WITHOUT ROWID;
CREATE TABLE record_reports (
    record_id TEXT PRIMARY KEY NOT NULL REFERENCES records (id) ON DELETE CASCADE,
    json TEXT NOT NULL,
    printed TEXT NOT NULL
);
)sql",
};
// PrepareSchema indexes the steps by version number, so a step added without raising the version,
// or the reverse, must not compile: the loop would skip a step or run past the array.
static_assert(std::size(kSchemaSteps) == kHistorySchemaVersion);

// The columns of a listing's line, in the order LineEntry reads them; then the rest, in the
// order Entry reads them.
constexpr const char* kLineColumns =
    "r.id, r.started_us, r.serial, r.cable, r.card, r.simulated, r.result, r.faulty";
// Starts with a comma because it is put straight after kLineColumns.
constexpr const char* kFieldColumns =
    ", r.duration_ms, r.bench, r.user_name, r.version, r.card_setting, r.card_description, "
    "r.card_base, r.comedi_node, r.comedi_driver, r.comedi_board, r.pci_slot, r.pci_vendor, "
    "r.pci_device, r.pci_subsystem_vendor, r.pci_subsystem_device, r.note, r.directions, "
    "r.repeat, r.exit_status, r.port_accesses, r.sent";
// The eight line columns and the 21 above take indexes 0 to 28, so a report selected after them is
// column 29 and the printed text column 30. A new column changes this sum.
constexpr int kFieldColumnCount = 8 + 21;

// Splits at spaces and drops empty pieces: "A1  B2 " gives "A1" and "B2", and empty text gives no
// words. It undoes the space-joined lists that Add stores, so a name comes back whole only if it
// holds no space.
std::vector<std::string> Words(std::string_view text) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        // The last word has no space after it. Taking the end of the text puts start one past the
        // size, which ends the loop.
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > start) {
            words.emplace_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return words;
}

// Whole microseconds since the clock's epoch; anything finer is cut off. Stored times and filter
// bounds both pass through here, so they are compared in the same unit.
int64_t Micros(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

// The clock's tick differs between platforms, hence the cast: with nanosecond ticks, 1500000
// becomes 1500000000 ticks.
std::chrono::system_clock::time_point FromMicros(int64_t micros) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::microseconds(micros)));
}

// One prepared statement, its parameters bound by position from 1; finalized when it goes.
class Statement {
  public:
    // A failed prepare is only remembered in rc_. The binds that follow cannot overwrite it and
    // Step returns it, so callers need to check just once, when they run the statement.
    Statement(sqlite3* db, const std::string& sql) {
        rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr);
    }
    // A copy would finalize the same statement a second time.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(statement_); }

    // Each Bind fills the next parameter, so a chain of calls must follow the order of the
    // question marks. SQLITE_TRANSIENT makes SQLite take its own copy, which lets temporaries such
    // as the result of Joined be passed.
    Statement& Bind(const std::string& text) {
        Check(sqlite3_bind_text(statement_, ++bound_, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement& Bind(int64_t value) {
        Check(sqlite3_bind_int64(statement_, ++bound_, value));
        return *this;
    }
    // An empty optional is stored as NULL and still uses up its position, so the values after it
    // do not shift.
    template <typename T>
    Statement& Bind(const std::optional<T>& value) {
        if (value) {
            return Bind(static_cast<int64_t>(*value));
        }
        Check(sqlite3_bind_null(statement_, ++bound_));
        return *this;
    }

    // SQLITE_ROW, SQLITE_DONE, or an error kept for Failed().
    int Step() {
        // After a failed prepare or bind the statement is not run at all, so a row is never
        // written with a parameter left unset. ROW and DONE are let through because they are the
        // normal results of an earlier step.
        if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW && rc_ != SQLITE_DONE) {
            return rc_;
        }
        rc_ = sqlite3_step(statement_);
        return rc_;
    }
    // For statements that return no rows: getting a row counts as failure here.
    bool Run() { return Step() == SQLITE_DONE; }
    // Ready to run again with new parameters.
    void Reset() {
        // SQLite refuses new values on a statement that has been stepped and not reset, so this
        // comes before the next binds.
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
        // Without this the second use of an eight-parameter insert would begin binding at 9, which
        // is out of range.
        bound_ = 0;
        // Check records an error only while rc_ is SQLITE_OK, so a leftover DONE would hide a
        // failed bind. A real error is left in place and still stops the next Step.
        if (rc_ == SQLITE_ROW || rc_ == SQLITE_DONE) {
            rc_ = SQLITE_OK;
        }
    }
    bool ok() const { return rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }

    // A NULL column reads as empty text. The text is fetched before its byte count, since fetching
    // may convert the value and change its length, and it is copied because SQLite's pointer does
    // not outlive the next step.
    std::string Text(int column) const {
        const auto* text = sqlite3_column_text(statement_, column);
        return text == nullptr
                   ? std::string()
                   : std::string(reinterpret_cast<const char*>(text),
                                 static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
    }
    // NULL reads as 0 here; columns where the two differ go through Optional.
    int64_t Integer(int column) const { return sqlite3_column_int64(statement_, column); }
    template <typename T>
    std::optional<T> Optional(int column) const {
        if (sqlite3_column_type(statement_, column) == SQLITE_NULL) {
            return std::nullopt;
        }
        return static_cast<T>(Integer(column));
    }

  private:
    // Keeps the first error, since later ones are often only its consequences.
    void Check(int rc) {
        if (rc_ == SQLITE_OK && rc != SQLITE_OK) {
            rc_ = rc;
        }
    }

    sqlite3_stmt* statement_ = nullptr;
    int rc_ = SQLITE_OK;
    int bound_ = 0;
};

// Reads the connection's last error, so it must be called before anything else uses the
// connection. In a return statement that holds even with a transaction open: the Failure is built
// before the destructor's ROLLBACK runs.
Failure DatabaseFailure(sqlite3* db, const std::string& what) {
    const int code = sqlite3_extended_errcode(db);
    std::string why = sqlite3_errmsg(db);
    const int system = sqlite3_system_errno(db);
    // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266 &
    // 0xFF is 10, SQLITE_IOERR.
    if ((code & 0xFF) == SQLITE_NOTADB || (code & 0xFF) == SQLITE_CORRUPT) {
        why += " (the file is damaged or is no SQLite database)";
    } else if ((code & 0xFF) == SQLITE_IOERR && system != 0) {
        why += std::string(" (") + std::strerror(system) + ")";
    }
    return Failure{what + ": " + why, system};
}

// The text may hold several statements. They run in turn and stop at the first that fails, so
// undoing the earlier ones is left to the caller's transaction.
std::optional<Failure> Execute(sqlite3* db, const char* sql, const std::string& what) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return DatabaseFailure(db, what);
    }
    return std::nullopt;
}

// WAL mode, how commits are synced, and foreign keys. A history made a moment ago by another
// run may still be switching to WAL: that switch takes the file whole, and SQLite answers
// "locked" at once rather than wait for it (the wait could deadlock), so the switch is tried
// again for as long as the busy timeout would wait.
std::optional<Failure> SetUpConnection(sqlite3* db) {
    // Ten seconds, to match the busy timeout set in Open; change them together. The steady clock
    // keeps the wait right if the system time is moved.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const int rc = sqlite3_exec(db,
                                    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                                    "PRAGMA foreign_keys=ON",
                                    nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            return std::nullopt;
        }
        if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() > giveUp) {
            return DatabaseFailure(db, "cannot set the history up");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// One write transaction: rolled back unless committed.
class WriteTransaction {
  public:
    explicit WriteTransaction(sqlite3* db) : db_(db) {
        // IMMEDIATE: the write lock is taken (or waited for) now, not half way through.
        begun_ = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // Two copies would both try to end the one transaction.
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    // Reached uncommitted on every early return, and also when COMMIT itself failed, since that
    // leaves committed_ false. If BEGIN failed there is nothing to roll back.
    ~WriteTransaction() {
        if (begun_ && !committed_) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    bool begun() const { return begun_; }
    bool Commit() {
        committed_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        return committed_;
    }

  private:
    sqlite3* db_;
    bool begun_ = false;
    bool committed_ = false;
};

// Directions 1 and 2 become "1,2"; no directions become empty text.
std::string DirectionsText(const std::vector<int>& directions) {
    std::string text;
    for (int direction : directions) {
        if (!text.empty()) {
            text += ',';
        }
        text += std::to_string(direction);
    }
    return text;
}

// Takes each digit from 1 to 9 as a direction of its own and skips everything else, so "1,2" gives
// 1 and 2. "12" would give the same two, so only one-digit directions survive being stored and
// read.
std::vector<int> DirectionsOf(const std::string& text) {
    std::vector<int> directions;
    for (char c : text) {
        if (c >= '1' && c <= '9') {
            directions.push_back(c - '0');
        }
    }
    return directions;
}

// Walks the columns with one running index, so its lines must keep the order of kLineColumns and
// kFieldColumns. The detail must be the one the query was built for, or it reads columns that were
// not selected. Fields beyond the detail asked for keep their defaults.
HistoryEntry Entry(const Statement& row, HistoryDetail detail) {
    HistoryEntry entry;
    int c = 0;
    entry.id = row.Text(c++);
    entry.started = FromMicros(row.Integer(c++));
    entry.serial = row.Text(c++);
    entry.cable = row.Text(c++);
    // The label as it was when the record was added, not one worked out again from the card's
    // fields.
    entry.cardLabel = row.Text(c++);
    entry.card.simulated = row.Integer(c++) != 0;
    entry.result = row.Text(c++);
    entry.faultyLines = Words(row.Text(c++));
    // A line query selects only the eight columns read so far.
    if (detail == HistoryDetail::Line) {
        return entry;
    }
    entry.duration = std::chrono::milliseconds(row.Integer(c++));
    entry.bench = row.Text(c++);
    entry.user = row.Text(c++);
    entry.version = row.Text(c++);
    entry.card.setting = row.Text(c++);
    entry.card.description = row.Text(c++);
    // Optional keeps "not known" (NULL) apart from a real 0; the PCI numbers below are read the
    // same way.
    entry.card.base = row.Optional<int32_t>(c++);
    entry.card.comediNode = row.Text(c++);
    entry.card.comediDriver = row.Text(c++);
    entry.card.comediBoard = row.Text(c++);
    entry.card.pciSlot = row.Text(c++);
    entry.card.pciVendor = row.Optional<uint16_t>(c++);
    entry.card.pciDevice = row.Optional<uint16_t>(c++);
    entry.card.pciSubsystemVendor = row.Optional<uint16_t>(c++);
    entry.card.pciSubsystemDevice = row.Optional<uint16_t>(c++);
    entry.note = row.Text(c++);
    entry.directions = DirectionsOf(row.Text(c++));
    entry.repeat = static_cast<int>(row.Integer(c++));
    entry.exitStatus = static_cast<int>(row.Integer(c++));
    // SQLite integers are signed. Casting back undoes the cast made in Add, even for a count above
    // the signed range.
    entry.portAccesses = static_cast<uint64_t>(row.Integer(c++));
    entry.sent = row.Integer(c++) != 0;
    if (detail == HistoryDetail::Report) {
        entry.report = row.Text(c++);
    }
    return entry;
}

}  // namespace

// Opens a file that must already exist: the flags do not include SQLITE_OPEN_CREATE, so a missing
// one is an error. The store is returned only after PrepareSchema has accepted the file.
Result<HistoryStore> HistoryStore::Open(const std::string& path, bool writable) {
    // An older SQLite takes the flag that follows no link and ignores it.
    if (sqlite3_libversion_number() < kLeastSqlite) {
        return Failure{"cannot open " + path + ": SQLite " + sqlite3_libversion() +
                       " is too old to open a history safely (3.31 or later follows no link)"};
    }
    sqlite3* db = nullptr;
    // NOFOLLOW: the file and its -wal and -shm beside it are never reached through a link.
    // NOMUTEX: one thread uses a connection, so SQLite need not lock it around every call.
    const int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) |
                      SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // The store takes the handle before rc is checked, because SQLite usually hands one back even
    // when opening fails and it must still be closed. The error text is read from it before the
    // store goes out of scope.
    HistoryStore store(db);
    if (rc != SQLITE_OK) {
        return db == nullptr ? Failure{"cannot open " + path + ": out of memory"}
                             : DatabaseFailure(db, "cannot open " + path);
    }
    sqlite3_extended_result_codes(db, 1);
    // Another diagnosis may be recording: its transaction is short, so wait for it.
    sqlite3_busy_timeout(db, 10000);
    // The log is copied into the file when it has grown (SQLite's own checkpoint, every 1000
    // pages), not at every close, which would sync the disk twice per record.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // SQLite may fall back to read-only on a write-protected file and still report success, so the
    // open alone does not show that the file can be written.
    if (writable && sqlite3_db_readonly(db, "main") == 1) {
        return Failure{"cannot write " + path + ": this user may only read it"};
    }
    // Comes after the settings above, since it depends on the busy timeout when another run holds
    // the lock.
    if (std::optional<Failure> failed = store.PrepareSchema(writable)) {
        return Failure{path + ": " + failed->error, failed->errnum};
    }
    return store;
}

// The source is left with a null handle, which sqlite3_close ignores, so the connection is closed
// once.
HistoryStore::HistoryStore(HistoryStore&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), schemaVersion_(other.schemaVersion_) {}

HistoryStore& HistoryStore::operator=(HistoryStore&& other) noexcept {
    // Moving a store onto itself would otherwise close the connection and then keep the dead
    // handle.
    if (this != &other) {
        sqlite3_close(db_);
        db_ = std::exchange(other.db_, nullptr);
        schemaVersion_ = other.schemaVersion_;
    }
    return *this;
}

// SQLite will not close a connection that still has open statements. The statements here are
// locals of the methods, so they are finalized by this point.
HistoryStore::~HistoryStore() {
    sqlite3_close(db_);
}

// Checks the file, sets up the connection if writable, and returns if nothing needs building.
// Otherwise it takes the write lock, checks again and runs the missing steps, so the decision to
// migrate is never based on a reading made before the lock.
std::optional<Failure> HistoryStore::PrepareSchema(bool writable) {
    // One statement reads all three values, so they belong to the same state of the file. A new,
    // empty file gives 0, 0 and 0.
    auto readVersion = [this](int& version, int& application, int64_t& tables) {
        Statement query(db_,
                        "SELECT (SELECT user_version FROM pragma_user_version), "
                        "(SELECT application_id FROM pragma_application_id), "
                        "(SELECT count(*) FROM sqlite_schema)");
        if (query.Step() != SQLITE_ROW) {
            return false;
        }
        version = static_cast<int>(query.Integer(0));
        application = static_cast<int>(query.Integer(1));
        tables = query.Integer(2);
        return true;
    };
    int version = 0;
    int application = 0;
    int64_t tables = 0;
    if (!readVersion(version, application, tables)) {
        return DatabaseFailure(db_, "cannot open the history");
    }
    // An application id of 0 is accepted only while the file has no tables: that is a new file,
    // whereas tables without an id belong to some other program. The captures are references, so a
    // second call judges the values as read again.
    auto refusal = [&]() -> std::optional<Failure> {
        if ((application != 0 && application != kApplicationId) ||
            (application == 0 && tables > 0)) {
            return Failure{"this is no dio-loopback history (another program's SQLite database)"};
        }
        if (version > kHistorySchemaVersion) {
            return Failure{"the history's schema is version " + std::to_string(version) +
                           ", newer than this program knows (" +
                           std::to_string(kHistorySchemaVersion) +
                           "): a newer dio-loopback wrote it; read and record with that one"};
        }
        return std::nullopt;
    };
    // Comes before SetUpConnection because WAL mode is kept in the file: another program's
    // database must be refused before it is changed.
    if (std::optional<Failure> refused = refusal()) {
        return refused;
    }
    if (writable) {
        // WAL: readers never wait for the writer, and a commit is one append to the log.
        // NORMAL: the commit does not wait for the disk (a sync costs a loaded bench more than
        // the whole diagnosis); a program killed at any moment loses nothing that was
        // committed, and the file is whole after a power cut, which may take the last records
        // the kernel had not written yet. The checkpoint syncs.
        if (std::optional<Failure> failed = SetUpConnection(db_)) {
            return failed;
        }
    }
    // The usual way out, taken without asking for the write lock.
    if (version == kHistorySchemaVersion || !writable) {
        // An empty file reads as an empty history; an older one would need its migration.
        schemaVersion_ = version;
        if (!writable && version != 0 && version < kHistorySchemaVersion) {
            return Failure{"the history's schema is version " + std::to_string(version) +
                           ", older than this program's; a run that records brings it up to date"};
        }
        return std::nullopt;
    }
    WriteTransaction transaction(db_);
    if (!transaction.begun()) {
        return DatabaseFailure(db_, "cannot write the history");
    }
    // Another run may have made or migrated it while this one waited.
    if (!readVersion(version, application, tables)) {
        return DatabaseFailure(db_, "cannot read the history");
    }
    // The file may have become another program's, or a newer version, during the wait for the
    // lock.
    if (std::optional<Failure> refused = refusal()) {
        return refused;
    }
    // The version found is the index of the first step still to run: version 0 starts at
    // kSchemaSteps[0]. If another run has already finished the work, the loop does nothing.
    for (int step = version; step < kHistorySchemaVersion; ++step) {
        if (std::optional<Failure> failed =
                Execute(db_, kSchemaSteps[step], "cannot make the history's tables")) {
            return failed;
        }
    }
    const std::string stamp = "PRAGMA application_id=" + std::to_string(kApplicationId) +
                              "; PRAGMA user_version=" + std::to_string(kHistorySchemaVersion);
    if (std::optional<Failure> failed =
            Execute(db_, stamp.c_str(), "cannot mark the history's schema")) {
        return failed;
    }
    if (!transaction.Commit()) {
        return DatabaseFailure(db_, "cannot write the history");
    }
    schemaVersion_ = kHistorySchemaVersion;
    return std::nullopt;
}

// Writes the facts, the findings and the report in one transaction, so a reader never sees part of
// a record. An id already present breaks the primary key, and the whole record is refused.
std::optional<Failure> HistoryStore::Add(const BenchRecord& record) {
    const std::string why = "cannot add the record";
    WriteTransaction transaction(db_);
    if (!transaction.begun()) {
        return DatabaseFailure(db_, why);
    }
    const RecordedCard& card = record.card;
    // This row goes first because the other two tables refer to it and foreign keys are enforced.
    // The sent column is left out and takes its default of 0, which is what puts the record among
    // those Unsent returns.
    Statement insert(db_,
                     "INSERT INTO records (id, started_us, duration_ms, bench, user_name, "
                     "version, card, card_setting, card_description, simulated, card_base, "
                     "comedi_node, comedi_driver, comedi_board, pci_slot, pci_vendor, "
                     "pci_device, pci_subsystem_vendor, pci_subsystem_device, serial, cable, "
                     "note, directions, repeat, result, exit_status, faulty, port_accesses) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                     "?, ?, ?, ?, ?, ?)");
    // One call per column, in the order of the list above. The card's label and the faulty names
    // are worked out now and stored, so a listing needs no other table.
    insert.Bind(record.id)
        .Bind(Micros(record.started))
        .Bind(static_cast<int64_t>(record.duration.count()))
        .Bind(record.bench)
        .Bind(record.user)
        .Bind(record.version)
        .Bind(CardLabel(card))
        .Bind(card.setting)
        .Bind(card.description)
        .Bind(int64_t{card.simulated ? 1 : 0})
        .Bind(card.base)
        .Bind(card.comediNode)
        .Bind(card.comediDriver)
        .Bind(card.comediBoard)
        .Bind(card.pciSlot)
        .Bind(card.pciVendor)
        .Bind(card.pciDevice)
        .Bind(card.pciSubsystemVendor)
        .Bind(card.pciSubsystemDevice)
        .Bind(record.serial)
        .Bind(record.cable)
        .Bind(record.note)
        .Bind(DirectionsText(record.directions))
        .Bind(int64_t{record.repeat})
        .Bind(record.result)
        .Bind(int64_t{record.exitStatus})
        .Bind(Joined(FaultyLineNames(record), " "))
        .Bind(static_cast<int64_t>(record.portAccesses));
    if (!insert.Run()) {
        return DatabaseFailure(db_, why);
    }
    Statement line(db_,
                   "INSERT INTO record_lines (record_id, position, name, line, direction, "
                   "verdict, partners, detail) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    // Keeps the findings in their order and, with the record's id, forms the key, so the same name
    // may occur more than once.
    int64_t position = 0;
    for (const RecordedLine& finding : record.lines) {
        line.Reset();
        line.Bind(record.id)
            .Bind(position++)
            .Bind(finding.name)
            .Bind(int64_t{finding.line})
            .Bind(int64_t{finding.direction})
            .Bind(finding.verdict)
            .Bind(Joined(finding.partners, " "))
            .Bind(finding.detail);
        if (!line.Run()) {
            return DatabaseFailure(db_, why);
        }
    }
    Statement report(db_, "INSERT INTO record_reports (record_id, json, printed) VALUES (?, ?, ?)");
    report.Bind(record.id).Bind(record.report).Bind(record.printed);
    // The commit is tried only if the report went in; otherwise the destructor rolls everything
    // back.
    if (!report.Run() || !transaction.Commit()) {
        return DatabaseFailure(db_, why);
    }
    return std::nullopt;
}

// Builds the query from the filters that are set and passes on one entry at a time, so memory does
// not grow with the history. The callback runs while the query is still open.
std::optional<Failure> HistoryStore::ForEach(const HistoryFilter& filter, HistoryOrder order,
                                             HistoryDetail detail,
                                             const std::function<bool(const HistoryEntry&)>& each) {
    // Only fixed fragments go into the text; every value is bound.
    std::string sql = std::string("SELECT ") + kLineColumns +
                      (detail == HistoryDetail::Line ? "" : kFieldColumns) +
                      (detail == HistoryDetail::Report ? ", p.json FROM records r JOIN "
                                                         "record_reports p ON p.record_id = r.id"
                                                       : " FROM records r") +
                      " WHERE 1";
    // "WHERE 1" lets every condition start with AND. The conditions come in the order serial,
    // cable, card, since, until, result, and the binds below must keep it: with only serial and
    // until set, serial is parameter 1 and until is 2.
    if (filter.serial) {
        sql += " AND r.serial = ?";
    }
    if (filter.cable) {
        sql += " AND r.cable = ?";
    }
    if (filter.card) {
        sql += " AND r.card = ?";
    }
    // Both time bounds are inclusive.
    if (filter.since) {
        sql += " AND r.started_us >= ?";
    }
    if (filter.until) {
        sql += " AND r.started_us <= ?";
    }
    if (filter.result) {
        sql += " AND r.result = ?";
    }
    // The id settles ties between records started in the same microsecond, so the order does not
    // vary.
    sql += order == HistoryOrder::NewestFirst ? " ORDER BY r.started_us DESC, r.id DESC"
                                              : " ORDER BY r.started_us, r.id";
    Statement query(db_, sql);
    for (const auto* text : {&filter.serial, &filter.cable, &filter.card}) {
        if (*text) {
            query.Bind(**text);
        }
    }
    for (const auto* time : {&filter.since, &filter.until}) {
        if (*time) {
            query.Bind(Micros(**time));
        }
    }
    if (filter.result) {
        query.Bind(*filter.result);
    }
    int rc = SQLITE_OK;
    while ((rc = query.Step()) == SQLITE_ROW) {
        // A callback that returns false ends the listing early, which is not an error.
        if (!each(Entry(query, detail))) {
            return std::nullopt;
        }
    }
    // A failed prepare or bind also ends up here, as Step returns it without running.
    if (rc != SQLITE_DONE) {
        return DatabaseFailure(db_, "cannot read the history");
    }
    return std::nullopt;
}

// Takes the entry by value so that its strings and the report can be moved out. The printed text
// and the line findings are not part of an entry, so they stay empty until Whole adds them.
BenchRecord RecordOfEntry(HistoryEntry entry) {
    BenchRecord record;
    record.id = std::move(entry.id);
    record.started = entry.started;
    record.duration = entry.duration;
    record.bench = std::move(entry.bench);
    record.user = std::move(entry.user);
    record.version = std::move(entry.version);
    record.card = std::move(entry.card);
    record.serial = std::move(entry.serial);
    record.cable = std::move(entry.cable);
    record.note = std::move(entry.note);
    record.directions = std::move(entry.directions);
    record.repeat = entry.repeat;
    // Must stay ahead of the move of entry.result below, which leaves that string unspecified. A
    // result text that is not recognised counts as Fail.
    record.outcome = OutcomeOfResult(entry.result).value_or(RunOutcome::Fail);
    record.result = std::move(entry.result);
    record.exitStatus = entry.exitStatus;
    record.portAccesses = entry.portAccesses;
    record.report = std::move(entry.report);
    return record;
}

// Loads one record with its report, printed text and findings. An id with no row is a failure
// here, so callers pass ids they have just read from the table.
Result<BenchRecord> HistoryStore::Whole(const std::string& id) {
    const std::string why = "cannot read the record " + id;
    Statement query(db_, std::string("SELECT ") + kLineColumns + kFieldColumns +
                             ", p.json, p.printed FROM records r JOIN record_reports p ON "
                             "p.record_id = r.id WHERE r.id = ?");
    query.Bind(id);
    if (query.Step() != SQLITE_ROW) {
        return DatabaseFailure(db_, why);
    }
    HistoryEntry entry = Entry(query, HistoryDetail::Report);
    BenchRecord record = RecordOfEntry(std::move(entry));
    // One past p.json, so column 30. The query has not been stepped again, so it is still on its
    // row.
    record.printed = query.Text(kFieldColumnCount + 1);
    Statement lines(db_,
                    "SELECT name, line, direction, verdict, partners, detail FROM record_lines "
                    "WHERE record_id = ? ORDER BY position");
    lines.Bind(id);
    int rc = SQLITE_OK;
    while ((rc = lines.Step()) == SQLITE_ROW) {
        record.lines.push_back(RecordedLine{lines.Text(0), static_cast<int>(lines.Integer(1)),
                                            static_cast<int>(lines.Integer(2)), lines.Text(3),
                                            Words(lines.Text(4)), lines.Text(5)});
    }
    if (rc != SQLITE_DONE) {
        return DatabaseFailure(db_, why);
    }
    return record;
}

// Gives the record for a full id or the start of one, an empty optional when nothing matches, and
// a failure when more than one does.
Result<std::optional<BenchRecord>> HistoryStore::Find(std::string_view idOrPrefix) {
    // Ids are lower-case hexadecimal with dashes: a start of one is matched as a range.
    std::string start(idOrPrefix);
    for (char& c : start) {
        // Only A to F are lowered; other characters are compared as typed.
        c = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // The lower bound lets SQLite begin at the right place in the id index, and substr keeps only
    // true matches. For "3f", "3e..." is below the bound, "3f0..." matches, and "40..." passes the
    // bound but fails substr. Two rows are enough to tell that a start is ambiguous.
    Statement query(db_,
                    "SELECT id FROM records WHERE id >= ? AND substr(id, 1, ?) = ? "
                    "ORDER BY id LIMIT 2");
    query.Bind(start).Bind(static_cast<int64_t>(start.size())).Bind(start);
    std::vector<std::string> ids;
    int rc = SQLITE_OK;
    while ((rc = query.Step()) == SQLITE_ROW) {
        ids.push_back(query.Text(0));
    }
    if (rc != SQLITE_DONE) {
        return DatabaseFailure(db_, "cannot read the history");
    }
    if (ids.empty()) {
        return std::optional<BenchRecord>();
    }
    if (ids.size() > 1) {
        return Failure{AmbiguousIdStart(start, ids[0], ids[1])};
    }
    Result<BenchRecord> record = Whole(ids[0]);
    if (!record.ok()) {
        return record.failure;
    }
    return std::optional<BenchRecord>(std::move(*record.value));
}

// Oldest first, with rowid keeping the order of adding for equal times. A limit of 0 means no
// limit, and then every unsent record is held in memory with its report.
Result<std::vector<BenchRecord>> HistoryStore::Unsent(size_t limit) {
    Statement query(db_, "SELECT id FROM records WHERE sent = 0 ORDER BY started_us, rowid" +
                             std::string(limit > 0 ? " LIMIT ?" : ""));
    // The parameter exists only when the LIMIT clause was added; binding it otherwise would be an
    // error and stop the query.
    if (limit > 0) {
        query.Bind(static_cast<int64_t>(limit));
    }
    std::vector<std::string> ids;
    int rc = SQLITE_OK;
    while ((rc = query.Step()) == SQLITE_ROW) {
        ids.push_back(query.Text(0));
    }
    if (rc != SQLITE_DONE) {
        return DatabaseFailure(db_, "cannot read the history");
    }
    std::vector<BenchRecord> records;
    for (const std::string& id : ids) {
        Result<BenchRecord> record = Whole(id);
        // One record that cannot be read fails the whole call; no shortened list is returned.
        if (!record.ok()) {
            return record.failure;
        }
        records.push_back(std::move(*record.value));
    }
    return records;
}

Result<size_t> HistoryStore::UnsentCount() {
    Statement query(db_, "SELECT count(*) FROM records WHERE sent = 0");
    // count(*) gives one row even for an empty table, so no row can only mean an error.
    if (query.Step() != SQLITE_ROW) {
        return DatabaseFailure(db_, "cannot read the history");
    }
    return static_cast<size_t>(query.Integer(0));
}

// Marks all the ids or none, since a failure part way rolls back those already done. An id that is
// unknown or already marked is no error: the update simply changes nothing new.
std::optional<Failure> HistoryStore::MarkSent(const std::vector<std::string>& ids) {
    const std::string why = "cannot mark the records sent";
    WriteTransaction transaction(db_);
    if (!transaction.begun()) {
        return DatabaseFailure(db_, why);
    }
    Statement mark(db_, "UPDATE records SET sent = 1 WHERE id = ?");
    for (const std::string& id : ids) {
        // The one prepared statement is used for each id, so it must be cleared before the next is
        // bound.
        mark.Reset();
        mark.Bind(id);
        if (!mark.Run()) {
            return DatabaseFailure(db_, why);
        }
    }
    if (!transaction.Commit()) {
        return DatabaseFailure(db_, why);
    }
    return std::nullopt;
}
