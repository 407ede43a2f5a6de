// A diagnosis run as the bench keeps it: the conversion from what the run found and how it
// reached its card into one BenchRecord (records/bench_record.h). The records' room knows
// nothing of the diagnosis; this is where the two meet, so the history, the shared store and
// the report page all get their record from here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "card/card_io.h"
#include "card/result.h"
#include "diagnose/diagnosis_report.h"
#include "records/bench_record.h"
#include "records/history_sync.h"

struct DiagnoseOptions;

// How a run that reached its card ended, before anything of it is printed. (Its implicit
// move is noexcept; the JSON value's own move checks an invariant through calls the checker
// cannot see are safe.)
struct RunEnd {  // NOLINT(bugprone-exception-escape)
    RunOutcome outcome = RunOutcome::Pass;
    int exitStatus = 0;
    nlohmann::ordered_json document;        // its --json document
    std::string printed;                    // its report for a person, or the line saying why
    std::optional<DiagnosisReport> report;  // when lines were judged
};

RunEnd JudgedEnd(DiagnosisReport report);
// No line judged: the card did not answer, was lost during the run, or a signal stopped it.
// `why` is the reason as the program says it.
RunEnd UnjudgedEnd(RunOutcome outcome, int exitStatus, const std::string& why);

// What the run knows of itself beside its end.
struct RunFacts {
    std::chrono::system_clock::time_point started;
    std::chrono::milliseconds duration{0};
    std::string bench;          // the host's name
    std::string user;           // the login that ran it
    CardOpening card;           // how the port library reached it, and the card's facts
    uint64_t portAccesses = 0;  // performed on the card during the run
};

// The record of one run. Its id is new; its report is the run's --json document on one line.
BenchRecord MakeBenchRecord(const RunEnd& end, const DiagnoseOptions& options,
                            const RunFacts& facts);

// Where the run's record goes; without `keep`, nowhere.
struct RunRecording {
    std::string bench;
    std::string user;
    // Keeps the record, or says why it could not.
    std::function<std::optional<Failure>(const BenchRecord&)> keep;
    // Then sends it to the shared history, when one is named (with the local history's other
    // unsent records); `keptLocally` says whether the local history holds it.
    std::function<SharedFate(const BenchRecord&, bool keptLocally)> share;
    std::string whyNotKept = "no history is set up";  // without `keep`: why
};

// What became of the record: kept, skipped as asked, or lost with the reason.
struct RecordFate {
    bool kept = false;
    bool failed = false;  // it was to be kept and could not be
    std::string why;      // when not kept
    SharedFate shared;    // with the shared history
};

// Keeps `record` when this run is to be recorded: a run on the simulated card only with
// --record, none with --no-record; and sends it on to the shared history when one is named.
RecordFate KeepRecord(const BenchRecord& record, const DiagnoseOptions& options,
                      const RunRecording& recording);

// The "record" field of the run's document: {"kept": true, "id": ...} or
// {"kept": false, "why": ...}; with a shared history, "shared": {"sent": true} or
// {"sent": false, "why": ...} in it.
nlohmann::ordered_json RecordFateJson(const RecordFate& fate, const std::string& id);
