// The history as --history prints it: one line per record for a person, CSV for a
// spreadsheet, JSON for a factory system, and a summary per serial or per card. Each record is
// formatted on its own, so that a listing of any length is written as it is read.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/bench_record.h"
#include "records/history_store.h"

// One record as the listing's line shows it: time, id, serial, cable, card, result, faulty
// line tests. Text that a terminal would act on is shown as U+FFFD.
std::string HistoryLineHeading();
std::string HistoryLine(const HistoryEntry& entry);

// RFC 4180 rows, with the heading naming each column. A cell of what was typed that begins as
// a spreadsheet formula does (=, +, -, @) is given a leading ' so that it is read as text.
std::string HistoryCsvHeading();
std::string HistoryCsvRow(const HistoryEntry& entry);

// The record as --history --json and --show --json give it: "id", "time" (ISO 8601, UTC),
// "serial", "cable", "note", "bench", "user", "simulated", "result", the card, the options,
// and "report", the run's own document (null when the entry was read without it).
nlohmann::ordered_json HistoryEntryJson(const HistoryEntry& entry);
// The same on one line, as an array of many records takes it: the report, valid JSON as it
// was kept, is put in as it stands instead of being parsed and printed again.
std::string HistoryEntryJsonLine(const HistoryEntry& entry);

// A record's listing entry.
HistoryEntry EntryOf(const BenchRecord& record);

// --show: the record's facts, then its report as the run printed it.
std::string ShownRecord(const BenchRecord& record);

// What the summary groups by.
enum class SummaryKey { Serial, Card };

struct SummaryRow {
    std::string key;  // the serial, or the card as CardLabel names it
    int runs = 0;
    int passes = 0;
    int fails = 0;
    // First-pass yield: of the units tested (a serial and cable as typed, the unit a bench
    // tests), those whose first judged run passed.
    int units = 0;
    int firstPassed = 0;
    std::string lastResult;
    std::chrono::system_clock::time_point lastTime;
};

// Gathers the summary; entries come oldest first.
class HistorySummary {
  public:
    explicit HistorySummary(SummaryKey key) : key_(key) {}
    void Add(const HistoryEntry& entry);
    // The groups in the order of their keys, and all of them together.
    std::vector<SummaryRow> Rows() const;
    SummaryRow Total() const;

  private:
    SummaryKey key_;
    std::map<std::string, SummaryRow> rows_;
    SummaryRow total_;
    // The units whose first judged run has been counted, in their group and in the total.
    // Hashes of the units, so that a summary of a long history stays small.
    std::unordered_set<uint64_t> judgedInGroup_;
    std::unordered_set<uint64_t> judged_;
};

std::string FormatSummary(const HistorySummary& summary, SummaryKey key);
std::string FormatSummaryCsv(const HistorySummary& summary, SummaryKey key);
nlohmann::ordered_json SummaryJson(const HistorySummary& summary, SummaryKey key);
