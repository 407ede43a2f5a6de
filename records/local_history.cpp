/*
 * Puts the local history behind a few calls that work from a place: adding a record, opening the
 * store, and wrapping it as a reader. Reading and writing both go through PrepareHistoryFile
 * before HistoryStore::Open. When reading, a history that does not exist yet is an empty result,
 * not a failure.
 */
#include "records/local_history.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

bool BenchHistoryFolderExists() {
    struct stat info {};
    // Any failure of stat, a folder out of reach included, reads as no folder; a symbolic link to
    // a folder counts as one.
    return ::stat(kBenchHistoryFolder, &info) == 0 && S_ISDIR(info.st_mode);
}

Result<HistoryPlace> CurrentHistoryPlace(const HistorySettings& settings) {
    return ChooseHistoryPlace(settings, BenchHistoryFolderExists());
}

std::optional<Failure> KeepInHistory(const HistoryPlace& place, const BenchRecord& record) {
    Result<std::optional<std::string>> path = PrepareHistoryFile(place, HistoryUse::Write);
    if (!path.ok()) {
        return path.failure;
    }
    Result<HistoryStore> store = HistoryStore::Open(**path.value, true);
    if (!store.ok()) {
        return store.failure;
    }
    // Add's reason gets the path in front here, and its errnum goes on with it.
    if (std::optional<Failure> failed = store.value->Add(record)) {
        return Failure{**path.value + ": " + failed->error, failed->errnum};
    }
    return std::nullopt;
}

Result<std::optional<HistoryStore>> OpenHistoryForReading(const HistoryPlace& place) {
    Result<std::optional<std::string>> path = PrepareHistoryFile(place, HistoryUse::Read);
    if (!path.ok()) {
        return path.failure;
    }
    if (!*path.value) {
        return std::optional<HistoryStore>();
    }
    // Read-write where this user may write: a reader of a WAL history takes part in its
    // shared memory file, and an older schema is brought up to date.
    const bool writable = ::access((*path.value)->c_str(), W_OK) == 0;
    Result<HistoryStore> store = HistoryStore::Open(**path.value, writable);
    if (!store.ok()) {
        return store.failure;
    }
    return std::optional<HistoryStore>(std::move(*store.value));
}

Result<HistoryReader> LocalHistoryReader(const HistoryPlace& place) {
    Result<std::optional<HistoryStore>> opened = OpenHistoryForReading(place);
    if (!opened.ok()) {
        return opened.failure;
    }
    HistoryReader reader;
    // Copies the path, as the reader may outlive the place.
    reader.where = [path = place.path] { return path; };
    if (!*opened.value) {
        // With no history yet, a listing ends without a failure and without calling its callback.
        reader.forEach = [](const HistoryFilter&, HistoryOrder, HistoryDetail,
                            const std::function<bool(const HistoryEntry&)>&) {
            return std::optional<Failure>();
        };
        reader.find = [](std::string_view) {
            return Result<std::optional<BenchRecord>>(std::optional<BenchRecord>());
        };
        return reader;
    }
    // A HistoryStore can only be moved, while std::function needs callables it can copy, so both
    // share it through the pointer; it lives until the last of them is gone.
    auto store = std::make_shared<HistoryStore>(std::move(**opened.value));
    reader.forEach = [store](const HistoryFilter& filter, HistoryOrder order, HistoryDetail detail,
                             const std::function<bool(const HistoryEntry&)>& each) {
        return store->ForEach(filter, order, detail, each);
    };
    reader.find = [store](std::string_view idOrPrefix) { return store->Find(idOrPrefix); };
    return reader;
}
