#include "records/history_sync.h"

#include <utility>
#include <vector>

#include "records/local_history.h"

SyncOutcome SendUnsentRecords(HistoryStore& local, const SharedHistoryTarget& target) {
    // A few at a time, so that a long outage's records are not all held at once.
    constexpr size_t kBatch = 100;
    SyncOutcome outcome;
    std::optional<SharedHistory> shared;
    while (!outcome.failure) {
        Result<std::vector<BenchRecord>> unsent = local.Unsent(kBatch);
        if (!unsent.ok()) {
            outcome.failure = Failure{unsent.failure.error, unsent.failure.errnum};
            break;
        }
        if (unsent.value->empty()) {
            break;
        }
        if (!shared) {
            Result<SharedHistory> opened = OpenSharedHistory(target);
            if (!opened.ok()) {
                outcome.failure = Failure{opened.failure.error};
                break;
            }
            shared.emplace(std::move(*opened.value));
        }
        SendOutcome sent = SendRecords(*shared, *unsent.value);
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
    if (keptLocally) {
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
