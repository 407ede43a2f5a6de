/*
 * Keeps bench records in a PostgreSQL database that benches share, calling libpq through the table
 * that Libpq() yields. FindSharedHistory reads and checks a connection file, OpenSharedHistory
 * turns its text into a connection with its limits set and its tables made, and SendRecords,
 * ReadSharedHistory and FindSharedRecord then work on that open connection. Values travel as text
 * and are matched by position alone: RecordParameters must follow the $ numbers of kInsertRecord,
 * and EntryOfRow and RecordOfRow the order of the selected columns. A failure comes back as a
 * one-line message that names the file, not the connection string.
 */
#include "records/shared_store.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "card/messages.h"
#include "records/libpq_calls.h"
#include "records/record_fields.h"

namespace {

using Json = nlohmann::json;
using Microseconds = std::chrono::microseconds;

// libpq's calls, once an entry below has found it loaded (SharedConnectionParameters and
// OpenSharedHistory come first of all that reaches a server).
const LibpqCalls& Pq() {
    // Dereferences without asking whether libpq was found, so a new entry point must check Libpq()
    // first, as SharedConnectionParameters does.
    return *Libpq().value;
}

// More than any connection string needs; a larger file is not one.
constexpr size_t kMaxConnectionFileBytes = 64 * 1024;
// How long one statement may take before the server gives it up: a server that hangs on a lock
// must not hold the bench.
constexpr const char* kStatementTimeout = "30s";
// Taken while the tables are made, so that two benches using a new database at once make them
// once. Any constant does, as long as it is this program's alone.
constexpr const char* kSchemaLockKey = "7361726564";

// A uid without an account, such as one left by a deleted user, still gets a readable name: "uid
// 1007".
std::string UserName(uid_t uid) {
    if (const passwd* entry = ::getpwuid(uid)) {
        return entry->pw_name;
    }
    return "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    if (const group* entry = ::getgrgid(gid)) {
        return entry->gr_name;
    }
    return "gid " + std::to_string(gid);
}

// Without such a group on this machine the answer is nullopt, and CheckConnectionFile then accepts
// group 0 as the one group that may read a root-owned file.
std::optional<gid_t> BenchGroup() {
    if (const group* entry = ::getgrnam(kSharedHistoryGroup)) {
        return entry->gr_gid;
    }
    return std::nullopt;
}

// libpq's and the server's texts run over several lines; a message here is one. A line break
// becomes "; " where the line does not end a sentence, and every run of blanks one space.
std::string OneLine(const char* text) {
    // Blanks are only noted when met and written before the next visible character, so trailing
    // ones vanish. "no such host\n\tIs it running?\n" becomes "no such host; Is it running?",
    // while "ERROR:\n  denied" becomes "ERROR: denied", because the colon already ends its line.
    std::string line;
    bool space = false;
    bool broken = false;
    for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
        if (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r') {
            // Leading blanks set neither flag. That also guarantees that `line` is not empty when
            // line.back() is read below.
            space = !line.empty();
            broken = broken || (*c == '\n' && !line.empty());
            continue;
        }
        if (broken && std::string_view(".:;?!").find(line.back()) == std::string_view::npos) {
            line += ';';
        }
        if (space) {
            line += ' ';
        }
        space = false;
        broken = false;
        line += *c;
    }
    return line;
}

// libpq keeps the message of the latest operation on the connection, so take it before making
// another call there.
std::string ConnectionError(PGconn* connection) {
    return OneLine(Pq().PQerrorMessage(connection));
}

// A result, freed when it goes.
struct ResultDeleter {
    void operator()(PGresult* result) const { Pq().PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// PQresultStatus reports a null result as a fatal error, so a statement that got no result at all
// counts as failed and needs no test of its own. PGRES_SINGLE_TUPLE is the status of a row in the
// single-row mode StreamEntries uses.
bool Succeeded(const PgResult& result) {
    const ExecStatusType status = Pq().PQresultStatus(result.get());
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE;
}

// A statement's parameters as libpq takes them: text, or null for SQL NULL.
class Parameters {
  public:
    // A bare string literal would fit this overload and the next equally well and not compile,
    // which is why callers wrap literals in std::string.
    void Add(std::string value) { values_.emplace_back(std::move(value)); }
    void Add(std::optional<std::string> value) { values_.push_back(std::move(value)); }
    void AddNumber(int64_t value) { Add(std::to_string(value)); }
    template <typename T>
    void AddNumber(const std::optional<T>& value) {
        // An empty optional becomes SQL NULL, not "0", so that an unknown number stays distinct
        // from a zero.
        Add(value ? std::optional<std::string>(std::to_string(*value)) : std::nullopt);
    }

    int count() const { return static_cast<int>(values_.size()); }
    // The pointers reach into values_: they hold only while this object lives and nothing more is
    // added to it. Execute and ReadSharedHistory therefore take them after the last Add.
    std::vector<const char*> pointers() const {
        std::vector<const char*> pointers;
        for (const auto& value : values_) {
            pointers.push_back(value ? value->c_str() : nullptr);
        }
        return pointers;
    }

  private:
    std::vector<std::optional<std::string>> values_;
};

// No parameter types are given, so the server infers them from the statement; the casts in the
// SQL, such as $1::bigint, settle them where text is not meant. The last argument, 0, asks for
// results as text, which Row and Number depend on. libpq takes a single statement per call this
// way.
PgResult Execute(PGconn* connection, const char* sql, const Parameters& parameters = {}) {
    const std::vector<const char*> values = parameters.pointers();
    return PgResult(Pq().PQexecParams(connection, sql, parameters.count(), nullptr,
                                      values.empty() ? nullptr : values.data(), nullptr, nullptr,
                                      0));
}

// The server's word on a failed statement, or libpq's when it has none.
std::string StatementError(PGconn* connection, const PgResult& result) {
    // The primary message is the server's sentence without severity, detail or hint. It is missing
    // when no server answer exists, for example after a lost connection, and libpq's own text then
    // stands in.
    const char* primary =
        result ? Pq().PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    return primary != nullptr ? OneLine(primary) : ConnectionError(connection);
}

// ---- The tables ------------------------------------------------------------------------------

// What turns a database of version N - 1 into version N, one text of statements per version.
// Names are unqualified: a site that keeps them in a schema of its own names it in the
// connection string (options='-c search_path=...').
constexpr const char* kSchemaSteps[] = {
    // 1: the records, and each line test's finding in a table of its own so that a site can ask
    // which lines fail most.
    R"sql(
    CREATE TABLE IF NOT EXISTS dio_loopback_schema (version integer NOT NULL);
    CREATE TABLE IF NOT EXISTS dio_loopback_records (
        id uuid PRIMARY KEY,
        started timestamptz NOT NULL,
        duration_ms bigint NOT NULL,
        bench text NOT NULL,
        user_name text NOT NULL,
        program_version text NOT NULL,
        card_label text NOT NULL,
        card_setting text NOT NULL,
        card_description text NOT NULL,
        simulated boolean NOT NULL,
        card_base integer,
        comedi_node text NOT NULL,
        comedi_driver text NOT NULL,
        comedi_board text NOT NULL,
        pci_slot text NOT NULL,
        pci_vendor integer,
        pci_device integer,
        pci_subsystem_vendor integer,
        pci_subsystem_device integer,
        serial text NOT NULL,
        cable text NOT NULL,
        note text NOT NULL,
        directions integer[] NOT NULL,
        repeat integer NOT NULL,
        result text NOT NULL,
        exit_status integer NOT NULL,
        faulty text[] NOT NULL,
        port_accesses bigint NOT NULL,
        report text NOT NULL,
        printed text NOT NULL,
        received timestamptz NOT NULL DEFAULT now()
    );
    CREATE INDEX IF NOT EXISTS dio_loopback_records_started
        ON dio_loopback_records (started DESC, id DESC);
    CREATE INDEX IF NOT EXISTS dio_loopback_records_serial
        ON dio_loopback_records (serial, started DESC);
    CREATE INDEX IF NOT EXISTS dio_loopback_records_cable
        ON dio_loopback_records (cable, started DESC);
    CREATE INDEX IF NOT EXISTS dio_loopback_records_card
        ON dio_loopback_records (card_label, started DESC);
    CREATE INDEX IF NOT EXISTS dio_loopback_records_id_text
        ON dio_loopback_records ((id::text) text_pattern_ops);
    CREATE TABLE IF NOT EXISTS dio_loopback_lines (
        record_id uuid NOT NULL REFERENCES dio_loopback_records (id) ON DELETE CASCADE,
        position integer NOT NULL,
        name text NOT NULL,
        line integer NOT NULL,
        direction integer NOT NULL,
        verdict text NOT NULL,
        partners text[] NOT NULL,
        detail text NOT NULL,
        PRIMARY KEY (record_id, position)
    );
    )sql",
};
// Adding a step without raising kSharedSchemaVersion, or the reverse, stops the build here.
// PrepareSchema indexes kSchemaSteps by version number and would otherwise run past its end or
// leave a step out.
static_assert(std::size(kSchemaSteps) == kSharedSchemaVersion);

// The version of the tables in the database: 0 where there are none yet.
Result<int> SchemaVersion(PGconn* connection) {
    // to_regclass answers NULL for a missing table where a plain SELECT from it would fail. That
    // matters on the second call from PrepareSchema, inside a transaction, since an error there
    // would abort the transaction before the tables could be made.
    PgResult exists = Execute(connection, "SELECT to_regclass('dio_loopback_schema') IS NOT NULL");
    if (!Succeeded(exists)) {
        return Failure{StatementError(connection, exists)};
    }
    if (std::string_view(Pq().PQgetvalue(exists.get(), 0, 0)) != "t") {
        return 0;
    }
    // max() over an empty table is NULL, so a version table without a row counts as version 0, and
    // the steps run from the first.
    PgResult version =
        Execute(connection, "SELECT coalesce(max(version), 0) FROM dio_loopback_schema");
    if (!Succeeded(version)) {
        return Failure{StatementError(connection, version)};
    }
    return std::atoi(Pq().PQgetvalue(version.get(), 0, 0));
}

// Only a newer version is refused; an equal one passes, and an older one is the caller's to
// upgrade.
std::optional<Failure> NewerSchema(int version) {
    if (version > kSharedSchemaVersion) {
        return Failure{"its tables are of version " + std::to_string(version) +
                       ", newer than this program knows (" + std::to_string(kSharedSchemaVersion) +
                       "): install the dio-loopback of the other benches"};
    }
    return std::nullopt;
}

// Runs step `step` of kSchemaSteps and notes the version it makes, inside the transaction.
std::optional<Failure> MakeSchemaStep(PGconn* connection, int step) {
    // PQexec and not Execute, because a step's text holds several statements and PQexecParams
    // would refuse more than one.
    PgResult made(Pq().PQexec(connection, kSchemaSteps[step]));
    if (Succeeded(made)) {
        // Emptying the table before the insert leaves a single row, the version just made. Step 0
        // therefore ends with the one row 1.
        made = Execute(connection, "DELETE FROM dio_loopback_schema");
    }
    if (Succeeded(made)) {
        Parameters version;
        version.AddNumber(int64_t{step + 1});
        made = Execute(connection, "INSERT INTO dio_loopback_schema VALUES ($1::integer)", version);
    }
    if (!Succeeded(made)) {
        return Failure{"its tables could not be made: " + StatementError(connection, made)};
    }
    return std::nullopt;
}

// Brings the tables to kSharedSchemaVersion, making them on a first use.
std::optional<Failure> PrepareSchema(PGconn* connection) {
    // A first look without a transaction or lock, so that opening a database whose tables are up
    // to date costs two short queries and waits for no other bench.
    Result<int> version = SchemaVersion(connection);
    if (!version.ok()) {
        return Failure{version.failure.error};
    }
    if (*version.value >= kSharedSchemaVersion) {
        return NewerSchema(*version.value);
    }
    // One bench at a time: another may be making them now.
    PgResult begun = Execute(connection, "BEGIN");
    // The key is shared by all benches, so the second to arrive waits at pg_advisory_xact_lock
    // until the first ends its transaction. The lock goes with COMMIT or ROLLBACK, so no unlock is
    // needed on any path.
    Parameters key;
    key.Add(std::string(kSchemaLockKey));
    PgResult locked = Execute(connection, "SELECT pg_advisory_xact_lock($1::bigint)", key);
    std::optional<Failure> failure;
    if (!Succeeded(begun) || !Succeeded(locked)) {
        failure = Failure{StatementError(connection, locked)};
    }
    if (!failure) {
        // The version read before the lock may be out of date by now. If another bench made the
        // tables in the meantime, this reads 1 instead of 0, the loop below runs no step, and the
        // COMMIT ends an empty transaction.
        version = SchemaVersion(connection);
        if (!version.ok()) {
            failure = Failure{version.failure.error};
        } else if (std::optional<Failure> newer = NewerSchema(*version.value)) {
            failure = newer;
        }
    }
    // After a failure the loop starts at its end, so *version.value is not read when it may hold
    // nothing. Otherwise version N starts at index N, the step that makes version N + 1: a new
    // database starts at index 0.
    for (int step = failure ? kSharedSchemaVersion : *version.value;
         step < kSharedSchemaVersion && !failure; ++step) {
        failure = MakeSchemaStep(connection, step);
    }
    // PostgreSQL undoes table creation with the transaction, so a step that fails midway leaves
    // neither half its tables nor a version row that claims them.
    PgResult ended = Execute(connection, failure ? "ROLLBACK" : "COMMIT");
    // Until the COMMIT succeeds nothing made above lasts, so its failure counts as a failure of
    // the whole.
    if (!failure && !Succeeded(ended)) {
        failure = Failure{"its tables could not be made: " + StatementError(connection, ended)};
    }
    return failure;
}

// ---- Records as rows -------------------------------------------------------------------------

int64_t MicrosecondsSinceEpoch(std::chrono::system_clock::time_point time) {
    // Parts finer than a microsecond are dropped, which matches the resolution of the server's
    // timestamptz.
    return std::chrono::duration_cast<Microseconds>(time.time_since_epoch()).count();
}

// PostgreSQL's array literal: {1, 2} becomes "{1,2}" and an empty vector "{}", an empty array and
// not NULL, as the NOT NULL column needs.
std::string IntegerArray(const std::vector<int>& values) {
    std::string text = "{";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            text += ',';
        }
        text += std::to_string(values[i]);
    }
    return text + "}";
}

// Text as the server keeps it: UTF-8 only. A byte that is not is kept as U+FFFD.
std::string Utf8(const std::string& text) {
    // The replacement happens in dump(), whose default handling would throw on invalid UTF-8
    // instead; parse() then takes the JSON quotes and escapes off again, so the result is plain
    // text.
    return Json::parse(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace))
        .get<std::string>();
}

// For values that stay JSON on their way to the server; the strings inside get the same
// replacement of invalid bytes as in Utf8.
std::string JsonText(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The keys must be spelled like the columns that kInsertRecord lists for jsonb_to_recordset, since
// a key it does not know is ignored and its column becomes NULL. "position" keeps the order of the
// tests and, with the record's id, forms the primary key, so a line tested twice gives two rows.
std::string LinesJson(const std::vector<RecordedLine>& lines) {
    Json array = Json::array();
    for (size_t i = 0; i < lines.size(); ++i) {
        const RecordedLine& line = lines[i];
        array.push_back({{"position", i},
                         {"name", line.name},
                         {"line", line.line},
                         {"direction", line.direction},
                         {"verdict", line.verdict},
                         {"partners", line.partners},
                         {"detail", line.detail}});
    }
    return JsonText(array);
}

// The record's row and its lines in one statement, so that a record is on the server whole or
// not at all; a record already there is left as it is, and its lines with it. The answer is 1
// when the record is new to the server, 0 when it was there.
constexpr const char* kInsertRecord = R"sql(
    WITH record AS (
        INSERT INTO dio_loopback_records (
            id, started, duration_ms, bench, user_name, program_version, card_label,
            card_setting, card_description, simulated, card_base,
            comedi_node, comedi_driver, comedi_board,
            pci_slot, pci_vendor, pci_device, pci_subsystem_vendor, pci_subsystem_device,
            serial, cable, note, directions, repeat, result, exit_status, faulty,
            port_accesses, report, printed)
        VALUES (
            $1::uuid, timestamptz 'epoch' + $2::bigint * interval '1 microsecond', $3::bigint,
            $4, $5, $6, $7, $8, $9, $10::boolean, $11::integer, $12, $13, $14,
            $15, $16::integer, $17::integer, $18::integer, $19::integer,
            $20, $21, $22, $23::integer[], $24::integer, $25, $26::integer,
            ARRAY(SELECT jsonb_array_elements_text($27::jsonb)), $28::bigint, $29, $30)
        ON CONFLICT (id) DO NOTHING
        RETURNING id),
    lines AS (
        INSERT INTO dio_loopback_lines
            (record_id, position, name, line, direction, verdict, partners, detail)
        SELECT record.id, l.position, l.name, l.line, l.direction, l.verdict, l.partners,
               l.detail
        FROM record, jsonb_to_recordset($31::jsonb) AS l(position integer, name text,
            line integer, direction integer, verdict text, partners text[], detail text))
    SELECT count(*) FROM record
    )sql";

// The order of the Add calls is the numbering of kInsertRecord: id is $1 and the lines are $31. A
// call put in, taken out or moved shifts every later value, and among neighbouring text columns
// the server would not notice.
Parameters RecordParameters(const BenchRecord& record) {
    const RecordedCard& card = record.card;
    Parameters p;
    p.Add(record.id);
    p.AddNumber(MicrosecondsSinceEpoch(record.started));
    p.AddNumber(static_cast<int64_t>(record.duration.count()));
    for (const std::string* text : {&record.bench, &record.user, &record.version}) {
        p.Add(Utf8(*text));
    }
    // The label is worked out here and stored, because ReadSharedHistory filters on it in SQL and
    // EntryOfRow reads it back instead of building it again.
    p.Add(Utf8(CardLabel(card)));
    p.Add(Utf8(card.setting));
    p.Add(Utf8(card.description));
    p.Add(std::string(card.simulated ? "true" : "false"));
    // An optional number: without a value the column is NULL, which OptionalInteger turns back
    // into an empty optional.
    p.AddNumber(card.base);
    for (const std::string* text :
         {&card.comediNode, &card.comediDriver, &card.comediBoard, &card.pciSlot}) {
        p.Add(Utf8(*text));
    }
    p.AddNumber(card.pciVendor);
    p.AddNumber(card.pciDevice);
    p.AddNumber(card.pciSubsystemVendor);
    p.AddNumber(card.pciSubsystemDevice);
    for (const std::string* text : {&record.serial, &record.cable, &record.note}) {
        p.Add(Utf8(*text));
    }
    p.Add(IntegerArray(record.directions));
    p.AddNumber(int64_t{record.repeat});
    p.Add(Utf8(record.result));
    p.AddNumber(int64_t{record.exitStatus});
    // Sent as a JSON array that the statement unpacks into text[], which spares quoting the names
    // by the rules of an array literal.
    p.Add(JsonText(FaultyLineNames(record)));
    p.Add(std::to_string(record.portAccesses));
    p.Add(Utf8(record.report));
    p.Add(Utf8(record.printed));
    // All line tests travel in this one parameter, so the statement keeps its 31 parameters
    // however many lines were tested.
    p.Add(LinesJson(record.lines));
    return p;
}

// The columns of a listing, in the order EntryOfRow takes them; the report is the last, and
// only asked for when wanted.
constexpr const char* kEntryColumns = R"sql(
    r.id::text, (extract(epoch FROM r.started) * 1000000)::bigint, r.duration_ms,
    r.bench, r.user_name, r.program_version, r.card_setting, r.card_description, r.simulated,
    r.card_base, r.comedi_node, r.comedi_driver, r.comedi_board, r.pci_slot, r.pci_vendor,
    r.pci_device, r.pci_subsystem_vendor, r.pci_subsystem_device, r.card_label, r.serial,
    r.cable, r.note, array_to_string(r.directions, ','), r.repeat, r.result, r.exit_status,
    array_to_json(r.faulty), r.port_accesses
    )sql";
// kEntryColumns has 28 columns, numbered 0 to 27, so what a query appends starts at 28. A column
// added there must raise this number and get its read in EntryOfRow.
constexpr int kReportColumn = 28;

// Reads as far as the digits go. Text without a leading number, or a number too large for T,
// leaves the 0 that `value` starts with: 70000 read as uint16_t gives 0, not a wrapped 4464.
template <typename T>
T Number(const char* text) {
    T value{};
    std::from_chars(text, text + std::strlen(text), value);
    return value;
}

// A row of kEntryColumns (and the report, when asked for) as the local history's entry.
class Row {
  public:
    Row(const PGresult* result, int row) : result_(result), row_(row) {}
    // Every read moves on to the next column, so the calls must come in the order of
    // kEntryColumns, and a column that is not wanted still has to be read. A NULL comes out as
    // empty text.
    std::string Text() { return Pq().PQgetvalue(result_, row_, column_++); }
    template <typename T>
    T Integer() {
        // A NULL arrives here as empty text and reads as 0; OptionalInteger is for columns where
        // the two must stay apart.
        return Number<T>(Pq().PQgetvalue(result_, row_, column_++));
    }
    template <typename T>
    std::optional<T> OptionalInteger() {
        // On NULL the column is stepped over by hand; otherwise Integer does it. Without the step
        // each later field would be read one column too early.
        if (Pq().PQgetisnull(result_, row_, column_) != 0) {
            ++column_;
            return std::nullopt;
        }
        return Integer<T>();
    }

  private:
    // Borrowed: the result must outlive this row. Text() hands out copies, so entries built from
    // it do not depend on the result.
    const PGresult* result_;
    int row_;
    int column_ = 0;
};

// "1,2" gives "1" up to the comma at 1, then "2" from 2 to the end at 3; the next start, 4, is
// past the end and stops the loop. Empty text gives no directions.
std::vector<int> Directions(const std::string& text) {
    std::vector<int> directions;
    for (size_t start = 0; start < text.size();) {
        const size_t comma = std::min(text.find(',', start), text.size());
        directions.push_back(Number<int>(text.substr(start, comma - start).c_str()));
        start = comma + 1;
    }
    return directions;
}

// One statement per column, in the order of kEntryColumns, because reading moves the row's cursor.
// Reads gathered as arguments of one call could run in any order and mix up the columns.
HistoryEntry EntryOfRow(const PGresult* result, int row, HistoryDetail detail) {
    Row r(result, row);
    HistoryEntry entry;
    entry.id = r.Text();
    // The query gives whole microseconds since the epoch, the same unit MicrosecondsSinceEpoch
    // sent, so a start time survives the trip without passing through a time zone or a date
    // format.
    entry.started = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            Microseconds(r.Integer<int64_t>())));
    entry.duration = std::chrono::milliseconds(r.Integer<int64_t>());
    entry.bench = r.Text();
    entry.user = r.Text();
    entry.version = r.Text();
    entry.card.setting = r.Text();
    entry.card.description = r.Text();
    // In text form the server writes a boolean as "t" or "f".
    entry.card.simulated = r.Text() == "t";
    entry.card.base = r.OptionalInteger<int32_t>();
    entry.card.comediNode = r.Text();
    entry.card.comediDriver = r.Text();
    entry.card.comediBoard = r.Text();
    entry.card.pciSlot = r.Text();
    entry.card.pciVendor = r.OptionalInteger<uint16_t>();
    entry.card.pciDevice = r.OptionalInteger<uint16_t>();
    entry.card.pciSubsystemVendor = r.OptionalInteger<uint16_t>();
    entry.card.pciSubsystemDevice = r.OptionalInteger<uint16_t>();
    entry.cardLabel = r.Text();
    entry.serial = r.Text();
    entry.cable = r.Text();
    entry.note = r.Text();
    entry.directions = Directions(r.Text());
    entry.repeat = r.Integer<int>();
    entry.result = r.Text();
    entry.exitStatus = r.Integer<int>();
    // The query turns the text[] into JSON, so that names are unpacked by the JSON parser and not
    // by splitting an array literal with its own quoting.
    entry.faultyLines = Json::parse(r.Text(), nullptr, false).get<std::vector<std::string>>();
    entry.portAccesses = r.Integer<uint64_t>();
    // True of any row read here, since the row comes from the shared database itself.
    entry.sent = true;
    // The column is there only if the query appended it, so `detail` must be the value the SQL was
    // built with; ReadSharedHistory passes the same one to both.
    if (detail == HistoryDetail::Report) {
        entry.report = r.Text();
    }
    return entry;
}

// Reads the rows of a query sent with PQsendQueryParams one at a time.
std::optional<Failure> StreamEntries(PGconn* connection, HistoryDetail detail,
                                     const std::function<bool(const HistoryEntry&)>& each) {
    // libpq accepts this mode only straight after the query is sent and before its first result is
    // fetched. It keeps a long history from being held in memory as one result.
    if (Pq().PQsetSingleRowMode(connection) != 1) {
        return Failure{ConnectionError(connection)};
    }
    std::optional<Failure> failure;
    bool wanted = true;
    // Each row comes as a result of its own, followed by one without rows that marks the end; that
    // one succeeds too and adds no entry. Only a null result ends the loop and leaves the
    // connection ready for its next statement.
    while (PgResult result = PgResult(Pq().PQgetResult(connection))) {
        if (!Succeeded(result)) {
            // The first failure is kept as the likeliest cause, and the reading goes on to the
            // null result. `each` may already have been given rows by then, so a failure does not
            // mean that nothing was delivered.
            failure = failure ? failure : Failure{StatementError(connection, result)};
            continue;
        }
        // The rest of the rows are read and dropped once `each` has had enough: the connection
        // takes no other statement before its last row.
        for (int row = 0; row < Pq().PQntuples(result.get()) && wanted; ++row) {
            wanted = each(EntryOfRow(result.get(), row, detail));
        }
    }
    return failure;
}

// The whole record of a row of kEntryColumns, the report, what was printed and the lines.
Result<BenchRecord> RecordOfRow(const PGresult* result, int row) {
    // Needs a query that appends three columns to kEntryColumns, as FindSharedRecord does: the
    // report at 28, the printed text at 29 and the lines as JSON at 30.
    HistoryEntry entry = EntryOfRow(result, row, HistoryDetail::Report);
    BenchRecord record = RecordOfEntry(std::move(entry));
    record.printed = Pq().PQgetvalue(result, row, kReportColumn + 1);
    const Json lines = Json::parse(Pq().PQgetvalue(result, row, kReportColumn + 2), nullptr, false);
    // With exceptions turned off, text that does not parse gives a discarded value, which is no
    // array and so is refused here too. An empty array is fine: a run may have ended before any
    // line was judged.
    if (!lines.is_array()) {
        return Failure{"record " + record.id + "'s line tests could not be read"};
    }
    for (const Json& line : lines) {
        // The second argument of value() stands in for a missing key; the keys are those
        // FindSharedRecord's json_build_object writes.
        record.lines.push_back({line.value("name", ""), line.value("line", 0),
                                line.value("direction", 1), line.value("verdict", ""),
                                line.value("partners", std::vector<std::string>{}),
                                line.value("detail", "")});
    }
    return record;
}

// Names the file and not its contents, so that the connection string stays out of messages.
std::string Unreachable(const SharedHistory& history, const std::string& why) {
    return "the shared history named in " + history.file() + " could not be used: " + why;
}

}  // namespace

// Judges by the facts passed in and opens nothing, so the answer depends on the arguments and the
// group and user names looked up for messages. Two kinds of file pass: one of root's that others
// cannot write and only root or the bench group can read, and the user's own with no access for
// others, if the user named it. root with the bench group and mode 0640 passes; the same file with
// 0644 is refused as readable by anyone.
std::optional<Failure> CheckConnectionFile(const std::string& path,
                                           const ConnectionFileFacts& facts, uid_t user,
                                           std::optional<gid_t> benchGroup, bool namedByUser) {
    const std::string file = "the shared history's connection file " + path;
    if (!facts.regular) {
        return Failure{file + " is not a regular file"};
    }
    // Drops the file type bits of st_mode, so that messages show the mode as chmod takes it.
    const mode_t mode = facts.mode & 07777;
    if (facts.owner != 0) {
        // An own file counts only when the user named it. The same file at the default path is
        // refused, even when its owner is the one running the program.
        if (!namedByUser || facts.owner != user) {
            return Failure{file + " is owned by " + UserName(facts.owner) +
                           ": it must be root's (root:" + kSharedHistoryGroup + ", mode 0640)" +
                           (namedByUser ? std::string(" or, named by KIVLIB_HISTORY_SHARED, your "
                                                      "own (mode 0600)")
                                        : std::string())};
        }
        // Any bit for group or others refuses the file: 0640 & 077 is 040. The bench group has no
        // special standing here, unlike for a file of root's.
        if ((mode & 077) != 0) {
            return Failure{file + " may be read or written by others than you (mode " +
                           OctalMode(mode) + "): chmod 0600 it"};
        }
        return std::nullopt;
    }
    // Writing is tested before reading, so a file of mode 0666 is reported for the graver of its
    // two faults.
    if ((mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Failure{file + " may be written by others than root (mode " + OctalMode(mode) +
                       "): chmod 0640 it"};
    }
    if ((mode & S_IRWXO) != 0) {
        return Failure{file + " may be read by anyone (mode " + OctalMode(mode) +
                       "): it names the server and the role of the shared history, for root and "
                       "the group " +
                       kSharedHistoryGroup + " alone: chmod 0640 it"};
    }
    // The group matters only if it has some access: a root file of mode 0600 passes whatever its
    // group. If the bench group does not exist, `benchGroup` is empty and group 0 alone remains.
    const bool benchGroupReads = facts.group == 0 || (benchGroup && facts.group == *benchGroup);
    if ((mode & S_IRWXG) != 0 && !benchGroupReads) {
        return Failure{file + " may be read by the group " + GroupName(facts.group) +
                       ": only root and the group " + kSharedHistoryGroup +
                       " should read it: chgrp " + kSharedHistoryGroup + " it"};
    }
    return std::nullopt;
}

// Joins the lines of the file with single spaces, leaving out blank lines and those that start
// with '#'. "# lab\nhost=db\n  dbname=dio\r\n" gives "host=db dbname=dio". A '#' further along a
// line belongs to the value, since a value may contain one.
std::string ConnectionStringOfFile(const std::string& text) {
    std::string connection;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline; it then ends with the text, and the next start lies
        // past the end and stops the loop.
        end = end == std::string::npos ? text.size() : end;
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos || line[first] == '#') {
            continue;
        }
        const size_t last = line.find_last_not_of(" \t\r");
        connection += (connection.empty() ? "" : " ");
        connection += line.substr(first, last - first + 1);
    }
    return connection;
}

Result<std::optional<SharedHistoryTarget>> FindSharedHistory(
    const std::optional<std::string>& setting, const std::string& benchFile) {
    // An empty setting counts as none and falls back to benchFile; "off" turns the shared history
    // off even if benchFile exists. Neither "off" nor an absent benchFile is a failure: both
    // return success with no target.
    const bool named = setting && !setting->empty();
    if (named && *setting == "off") {
        return std::optional<SharedHistoryTarget>();
    }
    const std::string path = named ? *setting : benchFile;
    // Not blocking: a FIFO planted there must not hang the bench.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // Kept at once, since building the message below may call functions that change errno.
        const int error = errno;
        // A bench without the default file simply has no shared history. A file named by the
        // setting was asked for, so its absence is reported, and so is any other error on the
        // default file, such as one of permission.
        if (!named && error == ENOENT) {
            return std::optional<SharedHistoryTarget>();
        }
        return Failure{"the shared history's connection file " + path +
                           (named ? " (KIVLIB_HISTORY_SHARED)" : "") +
                           " cannot be opened: " + std::strerror(error),
                       error};
    }
    // Looks at the open descriptor and not at the path, so that the facts checked belong to the
    // very file read below, even if the path is given another file in between.
    struct stat info {};
    std::optional<Failure> refused;
    if (::fstat(fd, &info) != 0) {
        refused = Failure{"the shared history's connection file " + path +
                              " cannot be looked at: " + std::strerror(errno),
                          errno};
    } else {
        refused = CheckConnectionFile(
            path,
            ConnectionFileFacts{S_ISREG(info.st_mode), info.st_uid, info.st_gid, info.st_mode},
            ::getuid(), BenchGroup(), named);
    }
    std::string text;
    char buffer[4096];
    // Nothing is read from a refused file, and all ways out of the loop pass the close below.
    while (!refused) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any byte came; that is no error, and the read is
        // tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            refused = Failure{"the shared history's connection file " + path +
                                  " cannot be read: " + std::strerror(errno),
                              errno};
        } else if (n == 0) {
            break;
        } else if (text.append(buffer, static_cast<size_t>(n)).size() > kMaxConnectionFileBytes) {
            // The size is checked after each block of at most 4096 bytes, so `text` grows to no
            // more than one block past the limit, however large the file is.
            refused = Failure{"the shared history's connection file " + path +
                              " is larger than a connection string can be"};
        }
    }
    ::close(fd);
    if (refused) {
        return *refused;
    }
    std::string connection = ConnectionStringOfFile(text);
    // A file with nothing but comments and blank lines means no shared history, so a site can ship
    // a commented template without turning anything on.
    if (connection.empty()) {
        return std::optional<SharedHistoryTarget>();
    }
    return std::optional<SharedHistoryTarget>(SharedHistoryTarget{path, std::move(connection)});
}

Result<ConnectionParameters> SharedConnectionParameters(const std::string& connection) {
    // Comes before the first use of Pq(), which relies on libpq having been found.
    // OpenSharedHistory is covered because it calls this function first.
    if (const Result<LibpqCalls>& libpq = Libpq(); !libpq.ok()) {
        return libpq.failure;
    }
    char* parseError = nullptr;
    // libpq allocates the parsed options, and they must go back through PQconninfoFree. The values
    // are copied into `parameters` below, since they die with this list.
    std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(
        Pq().PQconninfoParse(connection.c_str(), &parseError), Pq().PQconninfoFree);
    if (!options) {
        // libpq's reason quotes the text around the fault, which may be a secret.
        Pq().PQfreemem(parseError);
        return Failure{
            "it is not a connection string libpq can read (keyword=value pairs, or a "
            "postgresql:// URI)"};
    }
    ConnectionParameters parameters;
    // The list holds an entry for each keyword libpq knows and ends at a null keyword. A null
    // value marks one that the string did not set.
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        if (option->val == nullptr) {
            continue;
        }
        const std::string keyword = option->keyword;
        if (keyword == "password") {
            return Failure{
                "it carries a password, which would be readable by everyone who may "
                "read the file: remove it and put the password in libpq's password "
                "file (~/.pgpass, mode 0600, or the file named by passfile=) or in a "
                "service file"};
        }
        // A timeout of 0 is libpq's "wait for ever", which a bench must not do.
        if (keyword == "connect_timeout" && std::atoi(option->val) <= 0) {
            // Left out here, the keyword is unset for addUnlessSet below, which puts in the
            // program's own timeout: "connect_timeout=0" ends up as kSharedConnectTimeoutSeconds.
            continue;
        }
        parameters.keywords.push_back(keyword);
        parameters.values.emplace_back(option->val);
    }
    // A value from the connection file wins; the program's value fills the gap only. The check
    // runs over the names gathered so far, so these calls must follow the loop above.
    auto addUnlessSet = [&parameters](const std::string& keyword, const std::string& value) {
        for (const std::string& set : parameters.keywords) {
            if (set == keyword) {
                return;
            }
        }
        parameters.keywords.push_back(keyword);
        parameters.values.push_back(value);
    };
    // connect_timeout is in seconds but tcp_user_timeout in milliseconds, so the factor 2000 below
    // means twice as long: 5 seconds for connecting would give 10000 ms for unanswered data.
    addUnlessSet("connect_timeout", std::to_string(kSharedConnectTimeoutSeconds));
    // A network that drops the server mid-statement ends it too (TCP only).
    addUnlessSet("tcp_user_timeout", std::to_string(kSharedConnectTimeoutSeconds * 2000));
    addUnlessSet("application_name", "dio-loopback-diagnose");
    // Appended last and without asking, because libpq takes the last value of a repeated keyword.
    // The file cannot choose another encoding, which would clash with the UTF-8 that Utf8 and
    // JsonText send and that the JSON parser expects back.
    parameters.keywords.emplace_back("client_encoding");
    parameters.values.emplace_back("UTF8");
    return parameters;
}

// Takes the connection over and closes it with PQfinish, which libpq requires even for a
// connection that failed to open.
SharedHistory::SharedHistory(pg_conn* connection, std::string file)
    : connection_(connection, Pq().PQfinish), file_(std::move(file)) {}

// Parses the string, connects, sets the time limit and prepares the tables, in that order. A
// history it returns is therefore ready for the other functions, which check none of this again.
Result<SharedHistory> OpenSharedHistory(const SharedHistoryTarget& target) {
    const std::string named = "the shared history named in " + target.file;
    Result<ConnectionParameters> parameters = SharedConnectionParameters(target.connection);
    if (!parameters.ok()) {
        return Failure{named + " cannot be used: " + parameters.failure.error};
    }
    // These arrays point into the strings of `parameters`, which must stay alive and unchanged
    // until the connection call returns.
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (size_t i = 0; i < parameters.value->keywords.size(); ++i) {
        keywords.push_back(parameters.value->keywords[i].c_str());
        values.push_back(parameters.value->values[i].c_str());
    }
    // libpq finds the end of the arrays by a null keyword.
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // The string is not expanded again: a dbname that looks like a connection string is a name.
    SharedHistory history(Pq().PQconnectdbParams(keywords.data(), values.data(), 0), target.file);
    // The history owns the connection from the line above on, so each return below closes it
    // without a call of its own.
    PGconn* connection = history.connection();
    // Null means that libpq could not even allocate the connection, so there is nothing to ask for
    // a message. A server that cannot be reached gives a connection with a bad status instead.
    if (connection == nullptr) {
        return Failure{named + " could not be reached: out of memory"};
    }
    if (Pq().PQstatus(connection) != CONNECTION_OK) {
        std::string why = named + " could not be reached: " + ConnectionError(connection);
        // True when the server asked for a password and none was found. The hint names places
        // outside the connection file, since SharedConnectionParameters refuses a password there.
        if (Pq().PQconnectionNeedsPassword(connection) != 0) {
            why +=
                " (put the password in libpq's password file, ~/.pgpass with mode 0600 or "
                "the file named by passfile=, or in a service file)";
        }
        return Failure{why};
    }
    // The server's notices ("already exists, skipping") are not the bench's business.
    Pq().PQsetNoticeProcessor(
        connection, [](void*, const char*) {}, nullptr);
    // Set before PrepareSchema so that its wait for another bench's lock is limited too.
    // set_config is used because SET takes no bound parameters; its third argument, false, makes
    // the setting last for the session and not just this transaction.
    Parameters timeout;
    timeout.Add(std::string(kStatementTimeout));
    if (PgResult set =
            Execute(connection, "SELECT set_config('statement_timeout', $1, false)", timeout);
        !Succeeded(set)) {
        return Failure{Unreachable(history, StatementError(connection, set))};
    }
    if (std::optional<Failure> schema = PrepareSchema(connection)) {
        return Failure{Unreachable(history, schema->error)};
    }
    return history;
}

// Each record is a statement, and so a transaction, of its own: a failure leaves those sent before
// it in place. Sending a record again does no harm, because its id is already there and the insert
// skips it.
SendOutcome SendRecords(SharedHistory& history, const std::vector<BenchRecord>& records) {
    SendOutcome outcome;
    PGconn* connection = history.connection();
    for (const BenchRecord& record : records) {
        PgResult inserted = Execute(connection, kInsertRecord, RecordParameters(record));
        if (Succeeded(inserted)) {
            // A record the server already had counts as sent but not as added. Three records of
            // which one was there before give three ids in `sent` and an `added` of 2.
            outcome.sent.push_back(record.id);
            outcome.added += std::string_view(Pq().PQgetvalue(inserted.get(), 0, 0)) == "1" ? 1 : 0;
            continue;
        }
        // Only the first failure is reported, while records after it are still tried; `sent` tells
        // which of them arrived.
        if (!outcome.failure) {
            outcome.failure = Failure{"record " + record.id +
                                      " could not be sent to the shared history named in " +
                                      history.file() + ": " + StatementError(connection, inserted)};
        }
        // A record the server refuses leaves the connection usable for the next. Once the
        // connection is lost the rest would fail as well, so the loop ends and they stay out of
        // `sent`.
        if (Pq().PQstatus(connection) != CONNECTION_OK) {
            break;
        }
    }
    return outcome;
}

// Calls `each` for every matching record in the order asked for, until it returns false. Ordering
// by id after the start time gives records that started together a fixed order.
std::optional<Failure> ReadSharedHistory(SharedHistory& history, const HistoryFilter& filter,
                                         HistoryOrder order, HistoryDetail detail,
                                         const std::function<bool(const HistoryEntry&)>& each) {
    // Only fixed fragments go into the text; every value is bound.
    const std::string sql =
        std::string("SELECT ") + kEntryColumns +
        (detail == HistoryDetail::Report ? ", r.report" : "") + R"sql(
        FROM dio_loopback_records r
        WHERE ($1::text IS NULL OR r.serial = $1)
          AND ($2::text IS NULL OR r.cable = $2)
          AND ($3::text IS NULL OR r.card_label = $3)
          AND ($4::bigint IS NULL
               OR r.started >= timestamptz 'epoch' + $4::bigint * interval '1 microsecond')
          AND ($5::bigint IS NULL
               OR r.started <= timestamptz 'epoch' + $5::bigint * interval '1 microsecond')
          AND ($6::text IS NULL OR r.result = $6)
        )sql" +
        (order == HistoryOrder::NewestFirst ? "ORDER BY r.started DESC, r.id DESC"
                                            : "ORDER BY r.started, r.id");
    // An absent bound becomes NULL, which makes its condition in the SQL true for every row. Both
    // bounds are inclusive, so a record started exactly at `since` or `until` is listed.
    auto micros = [](const std::optional<std::chrono::system_clock::time_point>& time) {
        return time ? std::optional<int64_t>(MicrosecondsSinceEpoch(*time)) : std::nullopt;
    };
    Parameters p;
    // The order matches $1 to $6 above. A filter left unset goes as NULL and does not restrict,
    // whereas an empty string would match only records whose field is empty.
    p.Add(filter.serial);
    p.Add(filter.cable);
    p.Add(filter.card);
    p.AddNumber(micros(filter.since));
    p.AddNumber(micros(filter.until));
    p.Add(filter.result);
    PGconn* connection = history.connection();
    const std::vector<const char*> values = p.pointers();
    // Sent without waiting, unlike Execute, which would collect the whole result first; this is
    // what lets StreamEntries take one row at a time.
    if (Pq().PQsendQueryParams(connection, sql.c_str(), p.count(), nullptr, values.data(), nullptr,
                               nullptr, 0) != 1) {
        return Failure{Unreachable(history, ConnectionError(connection))};
    }
    // Must follow the send directly: it switches on single-row mode and reads the connection
    // empty, so that the history can be used again afterwards.
    if (std::optional<Failure> failure = StreamEntries(connection, detail, each)) {
        return Failure{Unreachable(history, failure->error)};
    }
    return std::nullopt;
}

// Finds the one record whose id begins with the given text. No match is success with an empty
// optional, while two or more are a failure that names two of them, so that the user can type a
// longer start.
Result<std::optional<BenchRecord>> FindSharedRecord(SharedHistory& history,
                                                    std::string_view idOrPrefix) {
    // Ids are lower-case hexadecimal with dashes; anything else starts none.
    std::string start(idOrPrefix);
    // Only A to F are lowered; any other capital stays and is turned away by the check below.
    // "3FA8" becomes "3fa8".
    for (char& c : start) {
        c = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // The check also keeps LIKE's wildcards % and _ out of the pattern, so that the text matches
    // literally. An empty start would match every record, so it finds none instead.
    if (start.empty() || start.find_first_not_of("0123456789abcdef-") != std::string::npos) {
        return std::optional<BenchRecord>();
    }
    Parameters p;
    p.Add(start + "%");
    // Two rows are enough to tell one match from several, hence LIMIT 2. json_agg over no lines
    // gives NULL, which coalesce turns into '[]' so that RecordOfRow still finds an array. The
    // three columns added here are the ones it expects after kEntryColumns.
    const std::string sql = std::string("SELECT ") + kEntryColumns + R"sql(,
        r.report, r.printed,
        coalesce((SELECT json_agg(json_build_object('name', l.name, 'line', l.line,
                                                    'direction', l.direction,
                                                    'verdict', l.verdict,
                                                    'partners', l.partners, 'detail', l.detail)
                                  ORDER BY l.position)
                  FROM dio_loopback_lines l WHERE l.record_id = r.id), '[]')
        FROM dio_loopback_records r WHERE r.id::text LIKE $1 ORDER BY r.id LIMIT 2
        )sql";
    PGconn* connection = history.connection();
    PgResult found = Execute(connection, sql.c_str(), p);
    if (!Succeeded(found)) {
        return Failure{Unreachable(history, StatementError(connection, found))};
    }
    if (Pq().PQntuples(found.get()) == 0) {
        return std::optional<BenchRecord>();
    }
    // Column 0 is the id, so the message can show the first two ids that share this start.
    if (Pq().PQntuples(found.get()) > 1) {
        return Failure{AmbiguousIdStart(start, Pq().PQgetvalue(found.get(), 0, 0),
                                        Pq().PQgetvalue(found.get(), 1, 0))};
    }
    Result<BenchRecord> record = RecordOfRow(found.get(), 0);
    if (!record.ok()) {
        return Failure{Unreachable(history, record.failure.error)};
    }
    return std::optional<BenchRecord>(std::move(*record.value));
}
