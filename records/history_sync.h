// The bench's records on their way from the local history, always their first copy, to the
// shared history of several benches: after each run, and on --history --sync.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "card/result.h"
#include "records/bench_record.h"
#include "records/history_file.h"
#include "records/history_store.h"
#include "records/shared_store.h"

// The local history's unsent records, oldest first, to the shared history at `target`, each
// marked sent in `local` once the server has it. A failure leaves the rest unsent, for the next
// run or --history --sync. `sent` counts the records marked sent, `added` those of them new to
// the server.
struct SyncOutcome {
    size_t sent = 0;
    size_t added = 0;
    std::optional<Failure> failure;
};
SyncOutcome SendUnsentRecords(HistoryStore& local, const SharedHistoryTarget& target);

// What became of a run's record with the shared history.
struct SharedFate {
    bool named = false;  // a shared history is named, or a file that names one was refused
    bool sent = false;
    std::string why;  // named and not sent: why
};

// After a run: the shared history that `settings.shared` names (KIVLIB_HISTORY_SHARED, or the
// bench's file) gets the local history's unsent records, this run's among them. A record that
// the local history could not keep (`keptLocally` false) goes alone, so that it is not lost.
SharedFate ShareRecord(const BenchRecord& record, bool keptLocally,
                       const HistorySettings& settings);

// --history --sync: every unsent record of the local history the settings name, to the shared
// history they name. `shared` says which ("the shared history named in FILE"), `left` how many
// stay unsent. Refused when no shared history is named or its file cannot be used, or the local
// history cannot be read.
struct SyncReport {
    std::string shared;
    SyncOutcome outcome;
    size_t left = 0;
};
Result<SyncReport> SyncHistory(const HistorySettings& settings);

// What --history and --show read when a shared history is named: that history, every bench's
// records. Nothing when none is named; a failure when it cannot be reached, with a word on
// --local. Its `where` also says how many of this bench's records are not in it yet.
Result<std::optional<HistoryReader>> SharedHistoryReader(const HistorySettings& settings);
