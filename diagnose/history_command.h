// dio-loopback-diagnose --history and --show: the bench's records read back, as a listing, a
// summary or one record's report.
#pragma once

#include <functional>
#include <string_view>

#include "card/result.h"
#include "diagnose/diagnose_command.h"
#include "records/history_store.h"
#include "records/history_sync.h"

// Lists the records `options` asks for from the history `openHistory` opens, written to `write`
// as they are read; or the one record of --show, whose report comes back whole. Status 0 with
// the listing (an empty history included), 2 with the reason when the history could not be
// read, 1 when --show names no record.
CommandOutcome RunHistoryCommand(
    const DiagnoseOptions& options,
    const std::function<Result<HistoryReader>(bool local)>& openHistory,
    const std::function<void(std::string_view)>& write);

// --history --sync: this bench's unsent records sent to the shared history, and how many; with
// --json as one document. Status 0 when none is left unsent, 2 when some are or nothing could
// be sent, with the reason.
CommandOutcome RunSyncCommand(const DiagnoseOptions& options,
                              const std::function<Result<SyncReport>()>& sync);
