// In-process measurements of the window on the simulated card, one figure per run:
//
//   window_bench timer SECONDS    ticks per second of a bare precise 1 ms timer
//   window_bench steps SECONDS    automatic steps per second with the slider at 1 ms
//   window_bench step-cost STEPS  CPU time and repaints of one automatic step
//
// Each prints "name value" lines. The platform is offscreen unless QT_QPA_PLATFORM says
// otherwise.
#include <time.h>

#include <QAbstractSlider>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "card/chooser/card_chooser.h"
#include "card/port_library.h"
#include "window/lamp.h"
#include "window/main_window.h"

namespace {

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Counts the ticks of `timer` over `seconds`, after half a second to settle; prints the rate.
int CountTicks(QTimer& timer, double seconds, const char* name) {
    long ticks = 0;
    long ticksAtStart = 0;
    QElapsedTimer clock;
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    QTimer::singleShot(500, Qt::PreciseTimer, [&] {
        ticksAtStart = ticks;
        clock.start();
    });
    QTimer::singleShot(500 + static_cast<int>(seconds * 1000), Qt::PreciseTimer, [&] {
        const double elapsed = static_cast<double>(clock.nsecsElapsed()) * 1e-9;
        std::printf("%s %.1f\n", name, static_cast<double>(ticks - ticksAtStart) / elapsed);
        QCoreApplication::quit();
    });
    return QCoreApplication::exec();
}

// Counts paint events, in all and per widget.
class PaintCounter : public QObject {
  public:
    long paints = 0;
    std::map<QString, long> byWidget;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
            const QString name = watched->objectName();
            ++byWidget[name.isEmpty() ? QString::fromLatin1(watched->metaObject()->className())
                                      : name];
        }
        return QObject::eventFilter(watched, event);
    }
};

std::vector<QColor> Fills(const QList<Lamp*>& lamps) {
    std::vector<QColor> fills;
    fills.reserve(static_cast<size_t>(lamps.size()));
    for (const Lamp* lamp : lamps) {
        fills.push_back(lamp->fill());
    }
    return fills;
}

// CPU microseconds per step, each step followed by the event-loop pass that repaints it.
double StepsCpuMicros(MainWindow& window, long steps) {
    const double start = ProcessCpuSeconds();
    for (long i = 0; i < steps; ++i) {
        window.timerTicked();
        QCoreApplication::processEvents();
    }
    return (ProcessCpuSeconds() - start) * 1e6 / static_cast<double>(steps);
}

void ShowAndSettle(MainWindow& window) {
    window.show();
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
}

int StepCost(long steps) {
    MainWindow window;
    ShowAndSettle(window);
    const QList<Lamp*> lamps = window.findChildren<Lamp*>();

    // Repaints: every step runs to the end of its painting before the next one.
    PaintCounter counter;
    for (Lamp* lamp : lamps) {
        lamp->installEventFilter(&counter);
    }
    PaintCounter everything;
    QCoreApplication::instance()->installEventFilter(&everything);
    const long paintSteps = 480;
    long changed = 0;
    for (long i = 0; i < paintSteps; ++i) {
        const std::vector<QColor> before = Fills(lamps);
        window.timerTicked();
        const std::vector<QColor> after = Fills(lamps);
        for (size_t k = 0; k < before.size(); ++k) {
            changed += before[k] != after[k] ? 1 : 0;
        }
        QCoreApplication::processEvents();
    }
    for (Lamp* lamp : lamps) {
        lamp->removeEventFilter(&counter);
    }
    QCoreApplication::instance()->removeEventFilter(&everything);
    std::printf("lamps %lld\n", static_cast<long long>(lamps.size()));
    std::printf("lamp_paints_per_step %.3f\n",
                static_cast<double>(counter.paints) / static_cast<double>(paintSteps));
    std::printf("lamps_changed_per_step %.3f\n",
                static_cast<double>(changed) / static_cast<double>(paintSteps));
    std::printf("widget_paints_per_step %.3f\n",
                static_cast<double>(everything.paints) / static_cast<double>(paintSteps));
    for (const auto& [name, paints] : everything.byWidget) {
        std::printf("painted %s %.3f\n", qPrintable(name),
                    static_cast<double>(paints) / static_cast<double>(paintSteps));
    }

    // CPU time of a step with its repaint, as the event loop runs it.
    double cpu = ProcessCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    for (long i = 0; i < steps; ++i) {
        window.timerTicked();
        QCoreApplication::processEvents();
    }
    cpu = ProcessCpuSeconds() - cpu;
    const double wallSeconds = static_cast<double>(wall.nsecsElapsed()) * 1e-9;
    std::printf("cpu_us_per_step %.2f\n", cpu * 1e6 / static_cast<double>(steps));
    std::printf("wall_us_per_step %.2f\n", wallSeconds * 1e6 / static_cast<double>(steps));

    // Where the repaint goes: the same steps with the readouts hidden, then with the lamps hidden
    // (a hidden widget takes no repaint). The window is put back as it was afterwards.
    const QList<QWidget*> readouts{window.findChild<QWidget*>("OutP"),
                                   window.findChild<QWidget*>("InP")};
    if (!readouts.contains(nullptr)) {
        for (QWidget* readout : readouts) {
            readout->hide();
        }
        std::printf("cpu_us_per_step_without_readouts %.2f\n", StepsCpuMicros(window, steps));
        for (QWidget* readout : readouts) {
            readout->show();
        }
    }
    for (Lamp* lamp : lamps) {
        lamp->hide();
    }
    std::printf("cpu_us_per_step_without_lamps %.2f\n", StepsCpuMicros(window, steps));
    for (Lamp* lamp : lamps) {
        lamp->show();
    }
    QCoreApplication::processEvents();

    // One pass of the event loop with nothing to do: what any timer tick costs besides the step.
    cpu = ProcessCpuSeconds();
    for (long i = 0; i < steps; ++i) {
        QCoreApplication::processEvents();
    }
    cpu = ProcessCpuSeconds() - cpu;
    std::printf("idle_loop_cpu_us %.2f\n", cpu * 1e6 / static_cast<double>(steps));

    // The handler alone, its repaints left to pile up.
    cpu = ProcessCpuSeconds();
    for (long i = 0; i < steps; ++i) {
        window.timerTicked();
    }
    cpu = ProcessCpuSeconds() - cpu;
    QCoreApplication::processEvents();
    std::printf("handler_cpu_us_per_step %.2f\n", cpu * 1e6 / static_cast<double>(steps));
    return 0;
}

int StepsPerSecond(double seconds) {
    MainWindow window;
    ShowAndSettle(window);
    auto* speed = window.findChild<QAbstractSlider*>("Speed");
    auto* start = window.findChild<QPushButton*>("Strat_BT");
    auto* timer = window.findChild<QTimer*>("Timer1");
    if (speed == nullptr || start == nullptr || timer == nullptr) {
        std::fprintf(stderr, "window_bench: Speed, Strat_BT or Timer1 is missing\n");
        return 1;
    }
    speed->setValue(1);
    start->click();
    return CountTicks(*timer, seconds, "steps_per_second");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s timer|steps SECONDS | step-cost STEPS\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const double amount = std::atof(argv[2]);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // The simulated card without a trace, so the figures are the window's own.
    qputenv("KIVLIB_CARD", "sim");
    qunsetenv("KIVLIB_TRACE");
    OpenSimulatedPortLibrary(ReadPortSettings());

    QApplication app(argc, argv);
    if (mode == "timer") {
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(1);
        timer.start();
        return CountTicks(timer, amount, "ticks_per_second");
    }
    if (mode == "steps") {
        return StepsPerSecond(amount);
    }
    if (mode == "step-cost") {
        return StepCost(static_cast<long>(amount));
    }
    std::fprintf(stderr, "window_bench: unknown mode %s\n", mode.c_str());
    return 2;
}
