#include "records/shared_store.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

namespace {

using Json = nlohmann::json;
using Microseconds = std::chrono::microseconds;

// More than any connection string needs; a larger file is not one.
constexpr size_t kMaxConnectionFileBytes = 64 * 1024;
// How long one statement may take before the server gives it up: a server that hangs on a lock
// must not hold the bench.
constexpr const char* kStatementTimeout = "30s";
// Taken while the tables are made, so that two benches using a new database at once make them
// once. Any constant does, as long as it is this program's alone.
constexpr const char* kSchemaLockKey = "7361726564";

std::string OctalMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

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

std::optional<gid_t> BenchGroup() {
    if (const group* entry = ::getgrnam(kSharedHistoryGroup)) {
        return entry->gr_gid;
    }
    return std::nullopt;
}

// libpq's and the server's texts run over several lines; a message here is one.
std::string OneLine(const char* text) {
    std::string line;
    bool space = false;
    for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
        if (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r') {
            space = !line.empty();
            continue;
        }
        if (space) {
            line += ' ';
            space = false;
        }
        line += *c;
    }
    return line;
}

std::string ConnectionError(PGconn* connection) {
    return OneLine(PQerrorMessage(connection));
}

// A result, freed when it goes.
struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

bool Succeeded(const PgResult& result) {
    const ExecStatusType status = PQresultStatus(result.get());
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE;
}

// A statement's parameters as libpq takes them: text, or null for SQL NULL.
class Parameters {
  public:
    void Add(std::string value) { values_.emplace_back(std::move(value)); }
    void Add(std::optional<std::string> value) { values_.push_back(std::move(value)); }
    void AddNumber(int64_t value) { Add(std::to_string(value)); }
    template <typename T>
    void AddNumber(const std::optional<T>& value) {
        Add(value ? std::optional<std::string>(std::to_string(*value)) : std::nullopt);
    }

    int count() const { return static_cast<int>(values_.size()); }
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

PgResult Execute(PGconn* connection, const char* sql, const Parameters& parameters = {}) {
    const std::vector<const char*> values = parameters.pointers();
    return PgResult(PQexecParams(connection, sql, parameters.count(), nullptr,
                                 values.empty() ? nullptr : values.data(), nullptr, nullptr, 0));
}

// The server's word on a failed statement, or libpq's when it has none.
std::string StatementError(PGconn* connection, const PgResult& result) {
    const char* primary =
        result ? PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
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
        outcome text NOT NULL,
        result text NOT NULL,
        exit_status integer NOT NULL,
        port_accesses bigint NOT NULL,
        report text NOT NULL,
        received timestamptz NOT NULL DEFAULT now()
    );
    CREATE INDEX IF NOT EXISTS dio_loopback_records_started
        ON dio_loopback_records (started DESC, id DESC);
    CREATE INDEX IF NOT EXISTS dio_loopback_records_serial
        ON dio_loopback_records (serial, started DESC);
    CREATE INDEX IF NOT EXISTS dio_loopback_records_cable
        ON dio_loopback_records (cable, started DESC);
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
static_assert(std::size(kSchemaSteps) == kSharedSchemaVersion);

// The version of the tables in the database: 0 where there are none yet.
Result<int> SchemaVersion(PGconn* connection) {
    PgResult exists = Execute(connection, "SELECT to_regclass('dio_loopback_schema') IS NOT NULL");
    if (!Succeeded(exists)) {
        return Failure{StatementError(connection, exists)};
    }
    if (std::string_view(PQgetvalue(exists.get(), 0, 0)) != "t") {
        return 0;
    }
    PgResult version =
        Execute(connection, "SELECT coalesce(max(version), 0) FROM dio_loopback_schema");
    if (!Succeeded(version)) {
        return Failure{StatementError(connection, version)};
    }
    return std::atoi(PQgetvalue(version.get(), 0, 0));
}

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
    PgResult made(PQexec(connection, kSchemaSteps[step]));
    if (Succeeded(made)) {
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
    Result<int> version = SchemaVersion(connection);
    if (!version.ok()) {
        return Failure{version.failure.error};
    }
    if (*version.value >= kSharedSchemaVersion) {
        return NewerSchema(*version.value);
    }
    // One bench at a time: another may be making them now.
    PgResult begun = Execute(connection, "BEGIN");
    Parameters key;
    key.Add(std::string(kSchemaLockKey));
    PgResult locked = Execute(connection, "SELECT pg_advisory_xact_lock($1::bigint)", key);
    std::optional<Failure> failure;
    if (!Succeeded(begun) || !Succeeded(locked)) {
        failure = Failure{StatementError(connection, locked)};
    }
    if (!failure) {
        version = SchemaVersion(connection);
        if (!version.ok()) {
            failure = Failure{version.failure.error};
        } else if (std::optional<Failure> newer = NewerSchema(*version.value)) {
            failure = newer;
        }
    }
    for (int step = failure ? kSharedSchemaVersion : *version.value;
         step < kSharedSchemaVersion && !failure; ++step) {
        failure = MakeSchemaStep(connection, step);
    }
    PgResult ended = Execute(connection, failure ? "ROLLBACK" : "COMMIT");
    if (!failure && !Succeeded(ended)) {
        failure = Failure{"its tables could not be made: " + StatementError(connection, ended)};
    }
    return failure;
}

// ---- Records as rows -------------------------------------------------------------------------

std::string_view OutcomeName(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::Pass:
            return "pass";
        case RunOutcome::Fail:
            return "fail";
        case RunOutcome::NoCardAnswers:
            return "no-card-answers";
        case RunOutcome::CardLost:
            return "card-lost";
        case RunOutcome::Stopped:
            return "stopped";
    }
    return "fail";
}

std::optional<RunOutcome> OutcomeNamed(std::string_view name) {
    for (RunOutcome outcome : {RunOutcome::Pass, RunOutcome::Fail, RunOutcome::NoCardAnswers,
                               RunOutcome::CardLost, RunOutcome::Stopped}) {
        if (OutcomeName(outcome) == name) {
            return outcome;
        }
    }
    return std::nullopt;
}

int64_t MicrosecondsSinceEpoch(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<Microseconds>(time.time_since_epoch()).count();
}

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
    // Text that is not valid UTF-8 is kept as U+FFFD rather than refused: the server takes
    // UTF-8 only.
    return array.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The record's row and its lines in one statement, so that a record is on the server whole or
// not at all; a record already there is left as it is, and its lines with it.
constexpr const char* kInsertRecord = R"sql(
    WITH record AS (
        INSERT INTO dio_loopback_records (
            id, started, duration_ms, bench, user_name, program_version,
            card_setting, card_description, simulated, card_base,
            comedi_node, comedi_driver, comedi_board,
            pci_slot, pci_vendor, pci_device, pci_subsystem_vendor, pci_subsystem_device,
            serial, cable, note, directions, repeat, outcome, result, exit_status,
            port_accesses, report)
        VALUES (
            $1::uuid, timestamptz 'epoch' + $2::bigint * interval '1 microsecond', $3::bigint,
            $4, $5, $6, $7, $8, $9::boolean, $10::integer, $11, $12, $13,
            $14, $15::integer, $16::integer, $17::integer, $18::integer,
            $19, $20, $21, $22::integer[], $23::integer, $24, $25, $26::integer,
            $27::bigint, $28)
        ON CONFLICT (id) DO NOTHING
        RETURNING id)
    INSERT INTO dio_loopback_lines
        (record_id, position, name, line, direction, verdict, partners, detail)
    SELECT record.id, l.position, l.name, l.line, l.direction, l.verdict, l.partners, l.detail
    FROM record, jsonb_to_recordset($29::jsonb) AS l(position integer, name text, line integer,
        direction integer, verdict text, partners text[], detail text)
    )sql";

// The server keeps text as UTF-8 and refuses anything else; the record's own text may not be.
// A byte that is not is kept as U+FFFD.
std::string Utf8(const std::string& text) {
    return Json::parse(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace))
        .get<std::string>();
}

Parameters RecordParameters(const BenchRecord& record) {
    Parameters p;
    p.Add(record.id);
    p.AddNumber(MicrosecondsSinceEpoch(record.started));
    p.AddNumber(static_cast<int64_t>(record.duration.count()));
    p.Add(Utf8(record.bench));
    p.Add(Utf8(record.user));
    p.Add(Utf8(record.version));
    p.Add(Utf8(record.card.setting));
    p.Add(Utf8(record.card.description));
    p.Add(std::string(record.card.simulated ? "true" : "false"));
    p.AddNumber(record.card.base);
    p.Add(Utf8(record.card.comediNode));
    p.Add(Utf8(record.card.comediDriver));
    p.Add(Utf8(record.card.comediBoard));
    p.Add(Utf8(record.card.pciSlot));
    p.AddNumber(record.card.pciVendor);
    p.AddNumber(record.card.pciDevice);
    p.AddNumber(record.card.pciSubsystemVendor);
    p.AddNumber(record.card.pciSubsystemDevice);
    p.Add(Utf8(record.serial));
    p.Add(Utf8(record.cable));
    p.Add(Utf8(record.note));
    p.Add(IntegerArray(record.directions));
    p.AddNumber(int64_t{record.repeat});
    p.Add(std::string(OutcomeName(record.outcome)));
    p.Add(Utf8(record.result));
    p.AddNumber(int64_t{record.exitStatus});
    p.Add(std::to_string(record.portAccesses));
    p.Add(Utf8(record.report));
    p.Add(LinesJson(record.lines));
    return p;
}

// The columns a reading asks for, in the order RecordOfRow takes them.
constexpr const char* kRecordColumns = R"sql(
    r.id::text, (extract(epoch FROM r.started) * 1000000)::bigint, r.duration_ms,
    r.bench, r.user_name, r.program_version, r.card_setting, r.card_description, r.simulated,
    r.card_base, r.comedi_node, r.comedi_driver, r.comedi_board, r.pci_slot, r.pci_vendor,
    r.pci_device, r.pci_subsystem_vendor, r.pci_subsystem_device, r.serial, r.cable, r.note,
    array_to_string(r.directions, ','), r.repeat, r.outcome, r.result, r.exit_status,
    r.port_accesses, r.report,
    coalesce((SELECT json_agg(json_build_object('name', l.name, 'line', l.line,
                                                'direction', l.direction, 'verdict', l.verdict,
                                                'partners', l.partners, 'detail', l.detail)
                              ORDER BY l.position)
              FROM dio_loopback_lines l WHERE l.record_id = r.id), '[]')
    )sql";

template <typename T>
T Number(const char* text) {
    T value{};
    std::from_chars(text, text + std::strlen(text), value);
    return value;
}

template <typename T>
std::optional<T> OptionalNumber(const PGresult* result, int row, int column) {
    if (PQgetisnull(result, row, column) != 0) {
        return std::nullopt;
    }
    return Number<T>(PQgetvalue(result, row, column));
}

Result<BenchRecord> RecordOfRow(const PGresult* result, int row) {
    int column = 0;
    auto text = [&] { return std::string(PQgetvalue(result, row, column++)); };
    BenchRecord record;
    record.id = text();
    record.started = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            Microseconds(Number<int64_t>(PQgetvalue(result, row, column++)))));
    record.duration = std::chrono::milliseconds(Number<int64_t>(PQgetvalue(result, row, column++)));
    record.bench = text();
    record.user = text();
    record.version = text();
    record.card.setting = text();
    record.card.description = text();
    record.card.simulated = text() == "t";
    record.card.base = OptionalNumber<int32_t>(result, row, column++);
    record.card.comediNode = text();
    record.card.comediDriver = text();
    record.card.comediBoard = text();
    record.card.pciSlot = text();
    record.card.pciVendor = OptionalNumber<uint16_t>(result, row, column++);
    record.card.pciDevice = OptionalNumber<uint16_t>(result, row, column++);
    record.card.pciSubsystemVendor = OptionalNumber<uint16_t>(result, row, column++);
    record.card.pciSubsystemDevice = OptionalNumber<uint16_t>(result, row, column++);
    record.serial = text();
    record.cable = text();
    record.note = text();
    const std::string directions = text();
    for (size_t start = 0; start < directions.size();) {
        const size_t comma = std::min(directions.find(',', start), directions.size());
        record.directions.push_back(Number<int>(directions.substr(start, comma - start).c_str()));
        start = comma + 1;
    }
    record.repeat = Number<int>(PQgetvalue(result, row, column++));
    const std::string outcome = text();
    const std::optional<RunOutcome> known = OutcomeNamed(outcome);
    if (!known) {
        return Failure{"record " + record.id + " ended in a way this program does not know: \"" +
                       outcome + "\""};
    }
    record.outcome = *known;
    record.result = text();
    record.exitStatus = Number<int>(PQgetvalue(result, row, column++));
    record.portAccesses = Number<uint64_t>(PQgetvalue(result, row, column++));
    record.report = text();
    const Json lines = Json::parse(PQgetvalue(result, row, column++), nullptr, false);
    if (!lines.is_array()) {
        return Failure{"record " + record.id + "'s line tests could not be read"};
    }
    for (const Json& line : lines) {
        RecordedLine recorded;
        recorded.name = line.value("name", "");
        recorded.line = line.value("line", 0);
        recorded.direction = line.value("direction", 1);
        recorded.verdict = line.value("verdict", "");
        recorded.partners = line.value("partners", std::vector<std::string>{});
        recorded.detail = line.value("detail", "");
        record.lines.push_back(std::move(recorded));
    }
    return record;
}

// Reads the rows of a query sent with PQsendQueryParams one at a time.
std::optional<Failure> StreamRows(PGconn* connection,
                                  const std::function<bool(BenchRecord&&)>& each) {
    if (PQsetSingleRowMode(connection) != 1) {
        return Failure{ConnectionError(connection)};
    }
    std::optional<Failure> failure;
    bool wanted = true;
    while (PgResult result = PgResult(PQgetResult(connection))) {
        if (!Succeeded(result)) {
            failure = failure ? failure : Failure{StatementError(connection, result)};
            continue;
        }
        // The rest of the rows are read and dropped once `each` has had enough or a row was
        // bad: the connection takes no other statement before its last row.
        for (int row = 0; row < PQntuples(result.get()) && wanted && !failure; ++row) {
            Result<BenchRecord> record = RecordOfRow(result.get(), row);
            if (!record.ok()) {
                failure = Failure{record.failure.error};
            } else {
                wanted = each(std::move(*record.value));
            }
        }
    }
    return failure;
}

std::string Unreachable(const SharedHistory& history, const std::string& why) {
    return "the shared history named in " + history.file() + " could not be used: " + why;
}

}  // namespace

std::optional<Failure> CheckConnectionFile(const std::string& path,
                                           const ConnectionFileFacts& facts, uid_t user,
                                           std::optional<gid_t> benchGroup, bool namedByUser) {
    const std::string file = "the shared history's connection file " + path;
    if (!facts.regular) {
        return Failure{file + " is not a regular file"};
    }
    const mode_t mode = facts.mode & 07777;
    if (facts.owner != 0) {
        if (!namedByUser || facts.owner != user) {
            return Failure{file + " is owned by " + UserName(facts.owner) +
                           ": it must be root's (root:" + kSharedHistoryGroup + ", mode 0640)" +
                           (namedByUser ? std::string(" or, named by KIVLIB_HISTORY_SHARED, your "
                                                      "own (mode 0600)")
                                        : std::string())};
        }
        if ((mode & 077) != 0) {
            return Failure{file + " may be read or written by others than you (mode " +
                           OctalMode(mode) + "): chmod 0600 it"};
        }
        return std::nullopt;
    }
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
    const bool benchGroupReads = facts.group == 0 || (benchGroup && facts.group == *benchGroup);
    if ((mode & S_IRWXG) != 0 && !benchGroupReads) {
        return Failure{file + " may be read by the group " + GroupName(facts.group) +
                       ": only root and the group " + kSharedHistoryGroup +
                       " should read it: chgrp " + kSharedHistoryGroup + " it"};
    }
    return std::nullopt;
}

std::string ConnectionStringOfFile(const std::string& text) {
    std::string connection;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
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
    const bool named = setting && !setting->empty();
    if (named && *setting == "off") {
        return std::optional<SharedHistoryTarget>();
    }
    const std::string path = named ? *setting : benchFile;
    // Not blocking: a FIFO planted there must not hang the bench.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (!named && error == ENOENT) {
            return std::optional<SharedHistoryTarget>();
        }
        return Failure{"the shared history's connection file " + path +
                           (named ? " (KIVLIB_HISTORY_SHARED)" : "") +
                           " cannot be opened: " + std::strerror(error),
                       error};
    }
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
    while (!refused) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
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
            refused = Failure{"the shared history's connection file " + path +
                              " is larger than a connection string can be"};
        }
    }
    ::close(fd);
    if (refused) {
        return *refused;
    }
    std::string connection = ConnectionStringOfFile(text);
    if (connection.empty()) {
        return std::optional<SharedHistoryTarget>();
    }
    return std::optional<SharedHistoryTarget>(SharedHistoryTarget{path, std::move(connection)});
}

Result<ConnectionParameters> SharedConnectionParameters(const std::string& connection) {
    char* parseError = nullptr;
    std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(
        PQconninfoParse(connection.c_str(), &parseError), PQconninfoFree);
    if (!options) {
        // libpq's reason quotes the text around the fault, which may be a secret.
        PQfreemem(parseError);
        return Failure{
            "it is not a connection string libpq can read (keyword=value pairs, or a "
            "postgresql:// URI)"};
    }
    ConnectionParameters parameters;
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
            continue;
        }
        parameters.keywords.push_back(keyword);
        parameters.values.emplace_back(option->val);
    }
    auto addUnlessSet = [&parameters](const std::string& keyword, const std::string& value) {
        for (const std::string& set : parameters.keywords) {
            if (set == keyword) {
                return;
            }
        }
        parameters.keywords.push_back(keyword);
        parameters.values.push_back(value);
    };
    addUnlessSet("connect_timeout", std::to_string(kSharedConnectTimeoutSeconds));
    // A network that drops the server mid-statement ends it too (TCP only).
    addUnlessSet("tcp_user_timeout", std::to_string(kSharedConnectTimeoutSeconds * 2000));
    addUnlessSet("application_name", "dio-loopback-diagnose");
    parameters.keywords.emplace_back("client_encoding");
    parameters.values.emplace_back("UTF8");
    return parameters;
}

SharedHistory::SharedHistory(pg_conn* connection, std::string file)
    : connection_(connection, PQfinish), file_(std::move(file)) {}

Result<SharedHistory> OpenSharedHistory(const SharedHistoryTarget& target) {
    const std::string named = "the shared history named in " + target.file;
    Result<ConnectionParameters> parameters = SharedConnectionParameters(target.connection);
    if (!parameters.ok()) {
        return Failure{named + " cannot be used: " + parameters.failure.error};
    }
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (size_t i = 0; i < parameters.value->keywords.size(); ++i) {
        keywords.push_back(parameters.value->keywords[i].c_str());
        values.push_back(parameters.value->values[i].c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // The string is not expanded again: a dbname that looks like a connection string is a name.
    SharedHistory history(PQconnectdbParams(keywords.data(), values.data(), 0), target.file);
    PGconn* connection = history.connection();
    if (connection == nullptr) {
        return Failure{named + " could not be reached: out of memory"};
    }
    if (PQstatus(connection) != CONNECTION_OK) {
        std::string why = named + " could not be reached: " + ConnectionError(connection);
        if (PQconnectionNeedsPassword(connection) != 0) {
            why +=
                " (put the password in libpq's password file, ~/.pgpass with mode 0600 or "
                "the file named by passfile=, or in a service file)";
        }
        return Failure{why};
    }
    // The server's notices ("already exists, skipping") are not the bench's business.
    PQsetNoticeProcessor(
        connection, [](void*, const char*) {}, nullptr);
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

SendOutcome SendRecords(SharedHistory& history, const std::vector<BenchRecord>& records) {
    SendOutcome outcome;
    PGconn* connection = history.connection();
    for (const BenchRecord& record : records) {
        PgResult inserted = Execute(connection, kInsertRecord, RecordParameters(record));
        if (Succeeded(inserted)) {
            outcome.sent.push_back(record.id);
            continue;
        }
        if (!outcome.failure) {
            outcome.failure = Failure{"record " + record.id + " could not be sent to " +
                                      "the shared history named in " + history.file() + ": " +
                                      StatementError(connection, inserted)};
        }
        if (PQstatus(connection) != CONNECTION_OK) {
            break;
        }
    }
    return outcome;
}

std::optional<Failure> ReadSharedHistory(SharedHistory& history, const SharedHistoryFilter& filter,
                                         const std::function<bool(BenchRecord&&)>& each) {
    const std::string sql = std::string("SELECT ") + kRecordColumns + R"sql(
        FROM dio_loopback_records r
        WHERE ($1::text IS NULL OR r.serial = $1)
          AND ($2::text IS NULL OR r.cable = $2)
          AND ($3::text IS NULL OR r.card_setting = $3 OR r.comedi_node = $3
               OR r.pci_slot = $3)
          AND ($4::bigint IS NULL
               OR r.started >= timestamptz 'epoch' + $4::bigint * interval '1 microsecond')
          AND ($5::bigint IS NULL
               OR r.started < timestamptz 'epoch' + $5::bigint * interval '1 microsecond')
          AND ($6::text IS NULL OR upper(r.result) = upper($6))
        ORDER BY r.started DESC, r.id DESC
        LIMIT $7::bigint
        )sql";
    Parameters p;
    p.Add(filter.serial);
    p.Add(filter.cable);
    p.Add(filter.card);
    p.AddNumber(filter.from ? std::optional<int64_t>(MicrosecondsSinceEpoch(*filter.from))
                            : std::nullopt);
    p.AddNumber(filter.until ? std::optional<int64_t>(MicrosecondsSinceEpoch(*filter.until))
                             : std::nullopt);
    p.Add(filter.result);
    p.AddNumber(filter.limit);
    PGconn* connection = history.connection();
    const std::vector<const char*> values = p.pointers();
    if (PQsendQueryParams(connection, sql.c_str(), p.count(), nullptr, values.data(), nullptr,
                          nullptr, 0) != 1) {
        return Failure{Unreachable(history, ConnectionError(connection))};
    }
    if (std::optional<Failure> failure = StreamRows(connection, each)) {
        return Failure{Unreachable(history, failure->error)};
    }
    return std::nullopt;
}

Result<std::optional<BenchRecord>> ReadSharedRecord(SharedHistory& history, const std::string& id) {
    Parameters p;
    p.Add(id);
    const std::string sql = std::string("SELECT ") + kRecordColumns +
                            " FROM dio_loopback_records r WHERE r.id = $1::uuid";
    PgResult found = Execute(history.connection(), sql.c_str(), p);
    const char* state = found ? PQresultErrorField(found.get(), PG_DIAG_SQLSTATE) : nullptr;
    // An id that is no UUID is no record's, rather than an error of the server's.
    if (state != nullptr && std::string_view(state) == "22P02") {
        return std::optional<BenchRecord>();
    }
    if (!Succeeded(found)) {
        return Failure{Unreachable(history, StatementError(history.connection(), found))};
    }
    if (PQntuples(found.get()) == 0) {
        return std::optional<BenchRecord>();
    }
    Result<BenchRecord> record = RecordOfRow(found.get(), 0);
    if (!record.ok()) {
        return Failure{Unreachable(history, record.failure.error)};
    }
    return std::optional<BenchRecord>(std::move(*record.value));
}
