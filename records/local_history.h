// The local history as the programs use it: the place the settings name, checked, opened and
// written in one step per record.
#pragma once

#include <optional>
#include <string>

#include "card/result.h"
#include "records/bench_record.h"
#include "records/history_file.h"
#include "records/history_store.h"

// Whether the bench's history folder is there (made by the package or by root's first run).
bool BenchHistoryFolderExists();

// Where the settings put the history now.
Result<HistoryPlace> CurrentHistoryPlace(const HistorySettings& settings);

// Adds `record` to the history at `place`, making the file when it is missing. Every refusal
// and failure names the file and says why; nothing of the record is kept then.
std::optional<Failure> KeepInHistory(const HistoryPlace& place, const BenchRecord& record);

// The history at `place` for reading; nothing when there is none yet.
Result<std::optional<HistoryStore>> OpenHistoryForReading(const HistoryPlace& place);

// The history at `place` as --history reads it; no history yet reads as one with no records.
Result<HistoryReader> LocalHistoryReader(const HistoryPlace& place);
