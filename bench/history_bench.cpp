// Figures of the bench's history, to read, not tests: what keeping one record costs, and a
// history of many records made for --history to be timed over.
//
//   history_bench keep PATH ROUNDS   the median microseconds of keeping one diagnosis's record
//                                    into the history at PATH, beside the diagnosis itself
//   history_bench fill PATH COUNT    adds COUNT records to the history at PATH
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "card/chooser/card_chooser.h"
#include "card/port_library.h"
#include "diagnose/diagnose_command.h"
#include "diagnose/run_record.h"
#include "records/local_history.h"
#include "records/record_fields.h"

namespace {

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double MicrosSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

// A diagnosis on the simulated card with `faults`, as RunDiagnosis records it.
BenchRecord RecordOfRun(const std::string& faults, RunRecording recording) {
    BenchRecord kept;
    recording.keep = [&kept](const BenchRecord& record) -> std::optional<Failure> {
        kept = record;
        return std::nullopt;
    };
    OpenSimulatedPortLibrary(PortSettings{faults, {}, {}});
    DiagnoseOptions options;
    options.record = true;
    RunDiagnosis(options, recording);
    ResetPortLibrary();
    return kept;
}

RunRecording Bench() {
    RunRecording recording;
    recording.bench = ThisHostName();
    recording.user = ThisLoginName();
    return recording;
}

int Keep(const std::string& path, int rounds) {
    const HistoryPlace place{path, false};
    std::vector<double> diagnosis;
    std::vector<double> keeping;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        BenchRecord record = RecordOfRun("sim:open=5,short=8+9", Bench());
        diagnosis.push_back(MicrosSince(start));
        start = std::chrono::steady_clock::now();
        if (std::optional<Failure> failed = KeepInHistory(place, record)) {
            std::fprintf(stderr, "history_bench: %s\n", failed->error.c_str());
            return 1;
        }
        keeping.push_back(MicrosSince(start));
    }
    std::printf("diagnosis_us %.0f\nkeep_us %.0f\n", Median(diagnosis), Median(keeping));
    return 0;
}

int Fill(const std::string& path, long count) {
    // A few real runs, told apart by their ids, serials, cables and times.
    const std::vector<BenchRecord> runs = {
        RecordOfRun("sim", Bench()), RecordOfRun("sim:open=5", Bench()),
        RecordOfRun("sim:short=8+9,stuck0=23", Bench()), RecordOfRun("sim", Bench())};
    Result<std::optional<std::string>> file =
        PrepareHistoryFile(HistoryPlace{path, false}, HistoryUse::Write);
    if (!file.ok()) {
        std::fprintf(stderr, "history_bench: %s\n", file.failure.error.c_str());
        return 1;
    }
    Result<HistoryStore> store = HistoryStore::Open(**file.value, true);
    if (!store.ok()) {
        std::fprintf(stderr, "history_bench: %s\n", store.failure.error.c_str());
        return 1;
    }
    const auto first = std::chrono::system_clock::now() - std::chrono::hours(24 * 365);
    for (long i = 0; i < count; ++i) {
        BenchRecord record = runs[static_cast<size_t>(i) % runs.size()];
        record.id = NewRecordId();
        record.started = first + std::chrono::minutes(5 * i);
        record.serial = "CARD-" + std::to_string(i / 40);
        record.cable = "CABLE-" + std::to_string(i);
        if (std::optional<Failure> failed = store.value->Add(record)) {
            std::fprintf(stderr, "history_bench: %s\n", failed->error.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "keep") {
        return Keep(args[1], std::atoi(args[2].c_str()));
    }
    if (args.size() == 3 && args[0] == "fill") {
        return Fill(args[1], std::atol(args[2].c_str()));
    }
    std::fprintf(stderr, "usage: history_bench keep PATH ROUNDS | fill PATH COUNT\n");
    return 2;
}
