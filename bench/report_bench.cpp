// Prints how long the report page takes to draw in each format, the first page of the process
// (which loads the fonts) and the median of the next ones, beside one full diagnosis on the
// simulated card measured in the same process. "key value" lines for bench/run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "card/card_io.h"
#include "card/port_library.h"
#include "card/sim/simulated_card.h"
#include "diagnose/diagnose_command.h"
#include "records/report_page.h"
#include "tests/sample_records.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const BenchRecord record = sample::BadCable();
    struct Format {
        const char* name;
        PageFormat format;
    };
    for (const Format& format : {Format{"pdf", PageFormat::Pdf}, Format{"svg", PageFormat::Svg},
                                 Format{"png", PageFormat::Png}}) {
        std::vector<double> times;
        size_t bytes = 0;
        for (int round = 0; round <= rounds; ++round) {
            const Clock::time_point start = Clock::now();
            Result<std::string> page = RenderReportPage(record, format.format);
            const double ms = MsSince(start);
            if (!page.ok()) {
                std::fprintf(stderr, "report_bench: %s\n", page.failure.error.c_str());
                return 2;
            }
            bytes = page.value->size();
            if (round == 0) {
                std::printf("%s_first_ms %.2f\n", format.name, ms);
            } else {
                times.push_back(ms);
            }
        }
        std::printf("%s_ms %.2f\n%s_bytes %zu\n", format.name, Median(times), format.name, bytes);
    }

    // The yardstick: the diagnosis itself, of a cable with the same kinds of fault.
    CardFacts facts;
    facts.kind = CardKind::Simulated;
    facts.base = kSimulatedCardBase;
    InstallPortLibrary(
        CardFound(std::move(facts), "simulated card",
                  std::make_unique<SimulatedCard>(
                      ParseCableFaults("open=5,short=9+10,swap=14+15,stuck0=19").value.value())));
    int32_t base = 0;
    if (OpenKivPort() == 0 || GetDevicePortAddress(kCardDeviceSelector, base) == 0) {
        std::fprintf(stderr, "report_bench: the simulated card could not be reached\n");
        return 2;
    }
    DiagnoseOptions options;
    options.repeat = 3;
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const Clock::time_point start = Clock::now();
        DiagnoseLoopback(base, options, "simulated card");
        times.push_back(MsSince(start));
    }
    std::printf("diagnosis_ms %.3f\n", Median(times));
    return 0;
}
