// What a card reached through Comedi costs, on the fake Comedi device of the tests (the
// simulated chips behind the Comedi 8255 driver's rules): Comedi calls and microseconds for
// each kind of port access, for an automatic step and for a full diagnosis, beside the same on
// the simulated card; then automatic steps per second at the slider's 1 ms on both. Figures to
// read, not a test: it fails on nothing.
//
//   comedi_bench [SECONDS]    (default 3, for each steps-per-second figure)
#include <QAbstractSlider>
#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "card/card_io.h"
#include "card/comedi/comedi_card.h"
#include "card/linux/start/real_card.h"
#include "card/port_library.h"
#include "card/sim/simulated_card.h"
#include "diagnose/diagnose_command.h"
#include "test/automatic_test.h"
#include "tests/fake_comedi.h"
#include "tests/fake_machine.h"
#include "tests/logging_backend.h"
#include "window/main_window.h"

namespace {

long* simulatedAccesses = nullptr;

// Installs the port library on the fake Comedi device, or on the (counting) simulated card when
// `fake` is null, and opens it as start-up does.
void Install(FakeComedi* fake, FakeMachine& machine) {
    if (fake == nullptr) {
        // The simulated card, its accesses counted.
        auto counting =
            std::make_unique<LoggingBackend>(std::make_unique<SimulatedCard>(), kSimulatedCardBase);
        simulatedAccesses = &counting->accesses;
        CardFacts facts;
        facts.kind = CardKind::Simulated;
        facts.base = kSimulatedCardBase;
        InstallPortLibrary(
            CardFound(std::move(facts), "counting simulated card", std::move(counting)));
    } else {
        CardHost host = machine.Host();
        const ComediCalls calls = fake->Calls();
        host.comedi = &calls;
        OpenPortLibraryFromSettings({"comedi:/dev/comedi0", std::nullopt, std::nullopt}, host);
    }
    int32_t base = 0;
    if (OpenKivPort() == 0 || GetDevicePortAddress(kCardDeviceSelector, base) == 0 ||
        base != kComediCardBase) {
        std::fprintf(stderr, "comedi_bench: the card could not be reached\n");
        std::exit(2);
    }
}

double MicrosEach(const std::function<void()>& body, long runs) {
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < runs; ++i) {
        body();
    }
    std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / static_cast<double>(runs);
}

struct Figure {
    const char* name;
    std::function<void()> body;
    long runs;
};

void Table(FakeComedi& fake, FakeMachine& machine) {
    int32_t base = kComediCardBase;
    TestState state;
    state.CardBase = base;
    DiagnoseOptions diagnosis;
    const std::vector<Figure> figures{
        {"a control word (mode set)", [base] { outportb(base + 3, CW_ALL_OUTPUT); }, 200000},
        {"a bit set/reset word", [base] { outportb(base + 3, 0x0F); }, 200000},
        {"a port write", [base] { outportb(base, 0x5A); }, 200000},
        {"a port read", [base] { inportb(base + 4); }, 200000},
        {"an automatic step", [&state] { AutomaticStep(state, 1); }, 50000},
        {"a diagnosis (both directions)",
         [base, &diagnosis] { DiagnoseLoopback(base, diagnosis, "bench"); }, 200},
    };
    std::printf("%-32s | %9s | %12s | %15s | %16s\n", "", "accesses", "Comedi calls",
                "us through Comedi", "us simulated card");
    for (const Figure& figure : figures) {
        Install(nullptr, machine);
        *simulatedAccesses = 0;
        figure.body();
        const long accesses = *simulatedAccesses;
        double simulated = MicrosEach(figure.body, figure.runs);
        Install(&fake, machine);
        long before = fake.AccessCalls();
        figure.body();
        long calls = fake.AccessCalls() - before;
        double comedi = MicrosEach(figure.body, figure.runs);
        std::printf("%-32s | %9ld | %12ld | %17.3f | %16.3f\n", figure.name, accesses, calls,
                    comedi, simulated);
    }
    std::printf(
        "(a mode set is one comedi_do_insnlist of five instructions: the four port groups and "
        "the latches cleared; one comedi_dio_config a line would be 24 calls)\n");
}

// Automatic steps per second with the slider at 1 ms, the window in-process and offscreen.
double StepsPerSecond(double seconds) {
    MainWindow window;
    window.show();
    auto* speed = window.findChild<QAbstractSlider*>("Speed");
    auto* start = window.findChild<QPushButton*>("Strat_BT");
    auto* timer = window.findChild<QTimer*>("Timer1");
    if (speed == nullptr || start == nullptr || timer == nullptr) {
        std::fprintf(stderr, "comedi_bench: Speed, Strat_BT or Timer1 is missing\n");
        std::exit(1);
    }
    speed->setValue(1);
    start->click();
    long ticks = 0;
    QObject::connect(timer, &QTimer::timeout, [&ticks] { ++ticks; });
    QElapsedTimer clock;
    long atStart = 0;
    double rate = 0;
    QTimer::singleShot(500, Qt::PreciseTimer, [&] {
        atStart = ticks;
        clock.start();
    });
    QTimer::singleShot(500 + static_cast<int>(seconds * 1000), Qt::PreciseTimer, [&] {
        rate = static_cast<double>(ticks - atStart) /
               (static_cast<double>(clock.nsecsElapsed()) * 1e-9);
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    start->click();
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    FakeComedi fake;
    fake.logging = false;
    FakeMachine machine;
    Table(fake, machine);

    QApplication app(argc, argv);
    Install(nullptr, machine);
    double simulated = StepsPerSecond(seconds);
    Install(&fake, machine);
    double comedi = StepsPerSecond(seconds);
    std::printf("steps/s at 1 ms: %.1f through Comedi, %.1f on the simulated card (%.2f)\n", comedi,
                simulated, simulated > 0 ? comedi / simulated : 0.0);
    ResetPortLibrary();
    return 0;
}
