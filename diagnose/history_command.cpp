/*
 * Reads stored records back and sends unsent ones to the shared history. RunHistoryCommand opens
 * the history through a function its caller supplies, then shows one record, a summary or a
 * listing. The first two return their whole text in the outcome; the listing goes out through
 * `write` record by record, so a failure part way must be handled after output has begun.
 * RunSyncCommand runs a supplied sync and words its counts as a sentence or as JSON.
 */
#include "diagnose/history_command.h"

#include <string>

#include "diagnose/diagnosis_report.h"
#include "records/history_listing.h"

namespace {

// The reason goes into the message in both modes, and with JSON an error document is returned as
// well. Use it only while nothing has been written, since that document must stand alone.
CommandOutcome Refused(const std::string& why, bool json, int status = 2) {
    return {status, json ? FormatJsonError(why) : std::string(),
            std::string(kDiagnoseProgram) + ": " + why + "\n"};
}

std::string Records(size_t count) {
    return count == 1 ? "1 record" : std::to_string(count) + " records";
}

CommandOutcome ShowRecord(const DiagnoseOptions& options, const HistoryReader& history) {
    Result<std::optional<BenchRecord>> found = history.find(*options.show);
    if (!found.ok()) {
        return Refused(found.failure.error, options.json);
    }
    // Two different misses: a failed search was refused above with status 2, while a search that
    // worked but matched nothing holds an empty optional and gives status 1.
    if (!*found.value) {
        return Refused("no record's id starts with \"" + *options.show + "\" in " + history.where(),
                       options.json, 1);
    }
    const BenchRecord& record = **found.value;
    // With --report, the record's page too: the page its run drew, or would have.
    CommandOutcome outcome{
        0, options.json ? JsonText(HistoryEntryJson(EntryOf(record))) : ShownRecord(record), {}};
    WriteAskedReportPage(record, options, outcome);
    return outcome;
}

}  // namespace

CommandOutcome RunHistoryCommand(
    const DiagnoseOptions& options,
    const std::function<Result<HistoryReader>(bool local)>& openHistory,
    const std::function<void(std::string_view)>& write) {
    // Calling an empty std::function would throw, so a missing opener is turned into an ordinary
    // refusal first.
    if (!openHistory) {
        return Refused("no history can be read here", options.json);
    }
    Result<HistoryReader> history = openHistory(options.local);
    if (!history.ok()) {
        return Refused("cannot read the history: " + history.failure.error, options.json);
    }
    // Checked before the summary, so --show wins when both are set.
    if (options.show) {
        return ShowRecord(options, *history.value);
    }
    if (options.summary) {
        HistorySummary summary(*options.summary);
        // Nothing is written while the records are added up, so a failure here can still be
        // refused with a complete error document.
        if (std::optional<Failure> failed =
                history.value->forEach(options.filter, HistoryOrder::OldestFirst,
                                       HistoryDetail::Line, [&summary](const HistoryEntry& entry) {
                                           summary.Add(entry);
                                           return true;
                                       })) {
            return Refused(failed->error, options.json);
        }
        const std::string text = options.json  ? JsonText(SummaryJson(summary, *options.summary))
                                 : options.csv ? FormatSummaryCsv(summary, *options.summary)
                                               : FormatSummary(summary, *options.summary);
        return {0, text, {}};
    }
    // Written as read: one array, one record a line, newest first.
    size_t count = 0;
    // Written before the first record is read, so an empty history still gives the CSV heading or
    // a complete empty array. JSON wins over CSV in the summary, but here CSV is tested first.
    if (options.csv) {
        write(HistoryCsvHeading());
    } else if (options.json) {
        write("[");
    }
    // Holds each record's text while `write` looks at it through a string_view, and is reused for
    // the next record.
    std::string pending;
    std::optional<Failure> failed = history.value->forEach(
        options.filter, HistoryOrder::NewestFirst,
        options.json  ? HistoryDetail::Report
        : options.csv ? HistoryDetail::Fields
                      : HistoryDetail::Line,
        [&](const HistoryEntry& entry) {
            if (options.json) {
                // The separator goes before each record but the first, which avoids a trailing
                // comma without knowing which is last. Two records give "[", "\nA", ",\nB",
                // "\n]\n".
                pending = (count == 0 ? "\n" : ",\n") + HistoryEntryJsonLine(entry);
            } else if (options.csv) {
                pending = HistoryCsvRow(entry);
            } else {
                // The heading comes with the first record, so an empty listing prints none.
                pending = (count == 0 ? HistoryLineHeading() : std::string()) + HistoryLine(entry);
            }
            write(pending);
            ++count;
            return true;
        });
    // Closed before the failure is looked at, so the array is complete even when reading stopped
    // half way.
    if (options.json) {
        write(count == 0 ? "]\n" : "\n]\n");
    }
    // Does not go through Refused, which with JSON would add a second document after the array;
    // the status and the message carry the failure.
    if (failed) {
        return {2, {}, std::string(kDiagnoseProgram) + ": " + failed->error + "\n"};
    }
    if (!options.json && !options.csv) {
        // Said where a person reads it, and not into what a script takes.
        return {
            0,
            {},
            (count == 0 ? "no records" : Records(count)) + " in " + history.value->where() + "\n"};
    }
    return {0, {}, {}};
}

CommandOutcome RunSyncCommand(const DiagnoseOptions& options,
                              const std::function<Result<SyncReport>()>& sync) {
    if (!sync) {
        return Refused("no shared history can be reached here", options.json);
    }
    Result<SyncReport> report = sync();
    if (!report.ok()) {
        return Refused("cannot send the records: " + report.failure.error, options.json);
    }
    const SyncOutcome& outcome = report.value->outcome;
    const size_t left = report.value->left;
    // A sync that returned a report may still have stopped early, so both the failure and the
    // count left over are checked.
    const int status = outcome.failure || left > 0 ? 2 : 0;
    if (options.json) {
        nlohmann::ordered_json json;
        json["shared"] = report.value->shared;
        json["sent"] = outcome.sent;
        // "sent" counts every record handed over and "new" those the shared history did not have
        // yet.
        json["new"] = outcome.added;
        json["unsent"] = left;
        if (outcome.failure) {
            json["error"] = outcome.failure->error;
        }
        return {status, JsonText(json), {}};
    }
    // With 5 sent and 3 added this reads "sent 5 records to ... (3 new to it, 2 there already)".
    // The subtraction is unsigned, so it relies on added not exceeding sent.
    const std::string sent =
        outcome.sent == 0 ? "no record sent to " + report.value->shared
                          : "sent " + Records(outcome.sent) + " to " + report.value->shared + " (" +
                                std::to_string(outcome.added) + " new to it, " +
                                std::to_string(outcome.sent - outcome.added) + " there already)";
    if (status == 0) {
        return {0, sent + "; none left unsent\n", {}};
    }
    // The same sentence becomes the message instead of the output text, with the reason added if
    // there is one.
    return {status,
            {},
            std::string(kDiagnoseProgram) + ": " + sent + "; " + Records(left) + " left unsent" +
                (outcome.failure ? ": " + outcome.failure->error : "") + "\n"};
}
