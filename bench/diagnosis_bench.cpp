// Prints how many port accesses one full diagnosis makes and how long it takes on the simulated
// card. A figure to read, not a test: it fails on nothing.
#include <chrono>
#include <cstdio>
#include <memory>

#include "card/card_io.h"
#include "card/port_library.h"
#include "card/sim/simulated_card.h"
#include "diagnose/diagnose_command.h"
#include "diagnose/loopback_run.h"
#include "tests/logging_backend.h"

namespace {

// Gives the mean microseconds of one run: the clock is read once for the whole batch, so 200 runs
// that take 20000 us give 100. `runs` must not be zero.
double MicrosSince(std::chrono::steady_clock::time_point start, int runs) {
    std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / runs;
}

}  // namespace

int main() {
    // The simulated card, its accesses counted.
    auto counting = std::make_unique<LoggingBackend>(
        std::make_unique<SimulatedCard>(
            ParseCableFaults("open=5,short=8+9,swap=15+16,stuck0=23").value.value()),
        kSimulatedCardBase);
    // Taken before `counting` is moved away below: moving the pointer leaves the backend where it
    // is on the heap, so the counter can still be reached.
    long& accesses = counting->accesses;
    CardFacts facts;
    facts.kind = CardKind::Simulated;
    facts.base = kSimulatedCardBase;
    InstallPortLibrary(CardFound(std::move(facts), "counting simulated card", std::move(counting)));
    int32_t base = 0;
    if (OpenKivPort() == 0 || GetDevicePortAddress(kCardDeviceSelector, base) == 0) {
        std::fprintf(stderr, "bench: the card could not be reached\n");
        return 2;
    }

    for (int repeat : {1, 10}) {
        DiagnoseOptions options;
        options.repeat = repeat;
        // Opening the card and the previous round may have added to the count, so it restarts just
        // before the one untimed diagnosis it measures.
        accesses = 0;
        DiagnoseLoopback(base, options, "bench");
        // A copy, since the timed runs below go on raising the counter.
        long perDiagnosis = accesses;

        constexpr int kRuns = 200;
        auto start = std::chrono::steady_clock::now();
        for (int run = 0; run < kRuns; ++run) {
            DiagnoseLoopback(base, options, "bench");
        }
        double whole = MicrosSince(start, kRuns);

        // The patterns run once, outside the clock, so the second timing covers the analysis
        // alone.
        std::vector<DirectionReads> reads =
            RunLoopbackPatterns(base, options.directions, DiagnosisPatterns(), repeat);
        start = std::chrono::steady_clock::now();
        // Summed over all the runs, then divided by kRuns when printed to give one diagnosis's
        // verdicts.
        size_t verdicts = 0;
        for (int run = 0; run < kRuns; ++run) {
            for (const auto& direction : reads) {
                verdicts += AnalyseDirection(direction).size();
            }
        }
        double analysis = MicrosSince(start, kRuns);

        std::printf(
            "--repeat %2d: %5ld port accesses, %8.1f us a diagnosis on the simulated card "
            "(analysis %.1f us, %zu verdicts); at 1 us an access on a real card: %.2f ms\n",
            repeat, perDiagnosis, whole, analysis, verdicts / kRuns,
            static_cast<double>(perDiagnosis) / 1000.0);
    }
    return 0;
}
