/*
 * Carries bench records from the local history to a shared one, and builds the reader that lists
 * the shared one. SendUnsentRecords is the core: it reads unsent records, sends them and marks
 * them in the local store, and a later run resumes from those marks. ShareRecord and SyncHistory
 * both reach it after settling which shared history the settings name. SharedHistoryReader reads
 * the shared history itself and opens the local store just to count what is still unsent.
 */
#include "records/history_sync.h"

#include <memory>
#include <utility>
#include <vector>

#include "records/local_history.h"

SyncOutcome SendUnsentRecords(HistoryStore& local, const SharedHistoryTarget& target) {
    // A few at a time, so that a long outage's records are not all held at once.
    constexpr size_t kBatch = 100;
    SyncOutcome outcome;
    // Opened only once there is a record to send, then used for the later batches too: with
    // nothing unsent, the server is not contacted.
    std::optional<SharedHistory> shared;
    while (!outcome.failure) {
        // Every pass asks for the oldest unsent records again, with no offset, so progress rests
        // on MarkSent having marked the batch before. With 250 waiting, the passes read 100, 100
        // and 50, and the short one ends the loop; with 200, a third pass reads none and ends it.
        Result<std::vector<BenchRecord>> unsent = local.Unsent(kBatch);
        if (!unsent.ok()) {
            outcome.failure = unsent.failure;
            break;
        }
        if (unsent.value->empty()) {
            break;
        }
        if (!shared) {
            Result<SharedHistory> opened = OpenSharedHistory(target);
            if (!opened.ok()) {
                outcome.failure = opened.failure;
                break;
            }
            shared.emplace(std::move(*opened.value));
        }
        SendOutcome sent = SendRecords(*shared, *unsent.value);
        // Marked before sent.failure is looked at, so that records taken ahead of a failure are
        // not sent again.
        if (std::optional<Failure> marked = local.MarkSent(sent.sent)) {
            // Sent but not marked: they go again next time, and the server keeps them once.
            outcome.failure = marked;
            break;
        }
        outcome.sent += sent.sent.size();
        outcome.added += sent.added;
        // A record the server refused stays unsent and would come first again.
        outcome.failure = sent.failure;
        if (unsent.value->size() < kBatch) {
            break;
        }
    }
    return outcome;
}

SharedFate ShareRecord(const BenchRecord& record, bool keptLocally,
                       const HistorySettings& settings) {
    Result<std::optional<SharedHistoryTarget>> target = FindSharedHistory(settings.shared);
    if (!target.ok()) {
        return {true, false, target.failure.error};
    }
    if (!*target.value) {
        return {};
    }
    const SharedHistoryTarget& shared = **target.value;
    std::optional<Failure> failure;
    // A kept record is not passed on by itself: it is among the unsent ones read back from the
    // local store, where it also gets its mark.
    if (keptLocally) {
        // A place that cannot be settled becomes a failed Result of the store's type, so the one
        // check below covers both.
        Result<HistoryPlace> place = CurrentHistoryPlace(settings);
        Result<std::optional<HistoryStore>> local =
            place.ok() ? OpenHistoryForReading(*place.value)
                       : Result<std::optional<HistoryStore>>(Failure{place.failure.error});
        if (!local.ok() || !*local.value) {
            failure = Failure{local.ok() ? "the local history is gone" : local.failure.error};
        } else {
            failure = SendUnsentRecords(**local.value, shared).failure;
        }
    } else {
        Result<SharedHistory> opened = OpenSharedHistory(shared);
        failure = opened.ok() ? SendRecords(*opened.value, {record}).failure
                              : std::optional<Failure>(Failure{opened.failure.error});
    }
    return {true, !failure, failure ? failure->error : std::string()};
}

namespace {

std::string NamedIn(const SharedHistoryTarget& target) {
    return "the shared history named in " + target.file;
}

// The local history for the sync: the one the settings name, if there is one yet.
Result<std::optional<HistoryStore>> LocalStore(const HistorySettings& settings) {
    Result<HistoryPlace> place = CurrentHistoryPlace(settings);
    if (!place.ok()) {
        return place.failure;
    }
    // An error of its own, apart from the empty result that stands for no history yet.
    if (place.value->off()) {
        return Failure{"KIVLIB_HISTORY=off names no local history to send from"};
    }
    return OpenHistoryForReading(*place.value);
}

}  // namespace

Result<SyncReport> SyncHistory(const HistorySettings& settings) {
    Result<std::optional<SharedHistoryTarget>> target = FindSharedHistory(settings.shared);
    if (!target.ok()) {
        return target.failure;
    }
    if (!*target.value) {
        return Failure{settings.shared == "off"
                           ? "KIVLIB_HISTORY_SHARED=off names no shared history to send to"
                           : "no shared history is named (" + std::string(kBenchSharedHistoryFile) +
                                 " names none, and KIVLIB_HISTORY_SHARED is not set): there is "
                                 "nothing to send to"};
    }
    Result<std::optional<HistoryStore>> local = LocalStore(settings);
    if (!local.ok()) {
        return local.failure;
    }
    SyncReport report;
    // Set before the early return, so the report names the shared history even when there is
    // nothing to send.
    report.shared = NamedIn(**target.value);
    if (!*local.value) {
        return report;  // no history yet: nothing unsent
    }
    // A failure while sending stays inside the report, beside the counts of what did go through;
    // it does not fail the call.
    report.outcome = SendUnsentRecords(**local.value, **target.value);
    // Counted after the sending: if 250 were waiting and the third batch failed with none taken,
    // left is 50.
    Result<size_t> left = (*local.value)->UnsentCount();
    if (!left.ok()) {
        return left.failure;
    }
    report.left = *left.value;
    return report;
}

Result<std::optional<HistoryReader>> SharedHistoryReader(const HistorySettings& settings) {
    Result<std::optional<SharedHistoryTarget>> target = FindSharedHistory(settings.shared);
    if (!target.ok()) {
        return Failure{target.failure.error + "; --local reads this bench's own history"};
    }
    if (!*target.value) {
        return std::optional<HistoryReader>();
    }
    Result<SharedHistory> opened = OpenSharedHistory(**target.value);
    if (!opened.ok()) {
        return Failure{opened.failure.error + "; --local reads this bench's own history"};
    }
    // std::function needs callables it can copy, so forEach and find share one SharedHistory
    // through the pointer; it lives until the last of them is gone.
    auto history = std::make_shared<SharedHistory>(std::move(*opened.value));
    HistoryReader reader;
    // Holds copies of the settings and the name, as it runs after this function has returned. Each
    // call opens the local store anew, so the count is that of the moment; if it cannot be had,
    // the name stands alone.
    reader.where = [settings, named = NamedIn(**target.value)] {
        // A bench that could not send its last records says so: they are missing from the
        // listing.
        std::string where = named;
        if (Result<std::optional<HistoryStore>> local = LocalStore(settings);
            local.ok() && *local.value) {
            const Result<size_t> unsent = (*local.value)->UnsentCount();
            if (unsent.ok() && *unsent.value > 0) {
                where += " (without this bench's " + std::to_string(*unsent.value) +
                         (*unsent.value == 1 ? " record" : " records") +
                         " not sent yet: --history --sync sends them)";
            }
        }
        return where;
    };
    reader.forEach = [history](const HistoryFilter& filter, HistoryOrder order,
                               HistoryDetail detail,
                               const std::function<bool(const HistoryEntry&)>& each) {
        return ReadSharedHistory(*history, filter, order, detail, each);
    };
    reader.find = [history](std::string_view idOrPrefix) {
        return FindSharedRecord(*history, idOrPrefix);
    };
    return std::optional<HistoryReader>(std::move(reader));
}
