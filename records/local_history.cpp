#include "records/local_history.h"

#include <sys/stat.h>
#include <unistd.h>

bool BenchHistoryFolderExists() {
    struct stat info {};
    return ::stat(kBenchHistoryFolder, &info) == 0 && S_ISDIR(info.st_mode);
}

Result<HistoryPlace> CurrentHistoryPlace(const HistorySettings& settings) {
    return ChooseHistoryPlace(settings, BenchHistoryFolderExists());
}

std::optional<Failure> KeepInHistory(const HistoryPlace& place, const BenchRecord& record) {
    Result<std::optional<std::string>> path = PrepareHistoryFile(place, HistoryUse::Write);
    if (!path.ok()) {
        return Failure{path.error, path.errnum};
    }
    Result<HistoryStore> store = HistoryStore::Open(**path.value, true);
    if (!store.ok()) {
        return Failure{store.error, store.errnum};
    }
    if (std::optional<Failure> failed = store.value->Add(record)) {
        return Failure{**path.value + ": " + failed->error, failed->errnum};
    }
    return std::nullopt;
}

Result<std::optional<HistoryStore>> OpenHistoryForReading(const HistoryPlace& place) {
    Result<std::optional<std::string>> path = PrepareHistoryFile(place, HistoryUse::Read);
    if (!path.ok()) {
        return Failure{path.error, path.errnum};
    }
    if (!*path.value) {
        return std::optional<HistoryStore>();
    }
    // Read-write where this user may write: a reader of a WAL history takes part in its
    // shared memory file, and an older schema is brought up to date.
    const bool writable = ::access((*path.value)->c_str(), W_OK) == 0;
    Result<HistoryStore> store = HistoryStore::Open(**path.value, writable);
    if (!store.ok()) {
        return Failure{store.error, store.errnum};
    }
    return std::optional<HistoryStore>(std::move(*store.value));
}
