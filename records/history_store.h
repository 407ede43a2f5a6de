// The bench's history in SQLite: every record kept whole in one transaction, read back newest
// first. One writer at a time is SQLite's; two diagnoses recording at once wait their turn
// (WAL mode, a busy timeout), and a run killed half way through leaves the last whole record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "card/result.h"
#include "records/bench_record.h"

struct sqlite3;

// The schema this program reads and writes. An older history is brought up to it when opened;
// a newer one is refused, as this program would misread it.
inline constexpr int kHistorySchemaVersion = 1;

// Which records a listing shows; an unset field matches every record.
struct HistoryFilter {
    std::optional<std::string> serial;
    std::optional<std::string> cable;
    std::optional<std::string> card;  // as CardLabel names it
    std::optional<std::chrono::system_clock::time_point> since;
    std::optional<std::chrono::system_clock::time_point> until;
    std::optional<std::string> result;  // "PASS", "FAIL", ...
};

// How much of each record a listing reads: what its one line needs, every field, or every
// field and the run's report.
enum class HistoryDetail { Line, Fields, Report };

// One record as a listing shows it, without its line findings. Read as HistoryDetail::Line,
// only the id, time, serial, cable, card label, simulated, result and faulty line tests are set.
struct HistoryEntry {
    std::string id;
    std::chrono::system_clock::time_point started;
    std::chrono::milliseconds duration{0};
    std::string bench;
    std::string user;
    std::string version;
    RecordedCard card;
    std::string cardLabel;  // as CardLabel names the card
    std::string serial;
    std::string cable;
    std::string note;
    std::vector<int> directions;
    int repeat = 1;
    std::string result;
    int exitStatus = 0;
    std::vector<std::string> faultyLines;  // the names of the faulty line tests, "1A.5"
    uint64_t portAccesses = 0;
    bool sent = false;
    std::string report;  // the run's --json document; read with HistoryDetail::Report
};

// The record an entry read with HistoryDetail::Report gives: every field but the line tests and
// what the run printed, which a store reads beside it.
BenchRecord RecordOfEntry(HistoryEntry entry);

enum class HistoryOrder { NewestFirst, OldestFirst };

// What --history reads: the local history here, and any other store that can list and find
// records the same way.
struct HistoryReader {
    // For messages: the file, or the server. Worked out only when a message names it (the
    // shared history's asks the local history how many records it has not sent yet).
    std::function<std::string()> where;
    // The records that match, one at a time in order, until `each` returns false.
    std::function<std::optional<Failure>(const HistoryFilter& filter, HistoryOrder order,
                                         HistoryDetail detail,
                                         const std::function<bool(const HistoryEntry&)>& each)>
        forEach;
    // One record whole, by its id or an unambiguous start of it.
    std::function<Result<std::optional<BenchRecord>>(std::string_view idOrPrefix)> find;
};

class HistoryStore {
  public:
    // Opens the history at `path` (checked by PrepareHistoryFile first), creating or migrating
    // its schema when `writable`. A file that is not a history, or a newer one, is refused.
    static Result<HistoryStore> Open(const std::string& path, bool writable);

    HistoryStore(HistoryStore&&) noexcept;
    HistoryStore& operator=(HistoryStore&&) noexcept;
    ~HistoryStore();

    // Keeps `record` whole, unsent, or nothing of it. A record whose id is kept already is
    // refused; no earlier record is changed.
    std::optional<Failure> Add(const BenchRecord& record);

    // The records that match `filter`, one at a time in `order`, until `each` returns false,
    // read in as much `detail` as asked.
    std::optional<Failure> ForEach(const HistoryFilter& filter, HistoryOrder order,
                                   HistoryDetail detail,
                                   const std::function<bool(const HistoryEntry&)>& each);

    // One record whole, by its id or an unambiguous start of it; nothing when none matches.
    Result<std::optional<BenchRecord>> Find(std::string_view idOrPrefix);

    // For the shared store: the records not sent yet, oldest first (at most `limit`, 0 for all),
    // and the marking of those it has taken.
    Result<std::vector<BenchRecord>> Unsent(size_t limit = 0);
    std::optional<Failure> MarkSent(const std::vector<std::string>& ids);
    // How many records are not sent yet.
    Result<size_t> UnsentCount();

    // The schema version the file holds.
    int SchemaVersion() const { return schemaVersion_; }

  private:
    explicit HistoryStore(sqlite3* db) : db_(db) {}
    std::optional<Failure> PrepareSchema(bool writable);
    Result<BenchRecord> Whole(const std::string& id);

    sqlite3* db_ = nullptr;
    int schemaVersion_ = 0;
};
