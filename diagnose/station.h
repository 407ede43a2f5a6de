// dio-loopback-diagnose --station: a cable bench on one known-good card. Each line read is the
// next cable's serial (a barcode scanner types it and Enter; an empty line is a cable without
// one); the cable is diagnosed and recorded as any run is, its verdict is shown large, and every
// line of the card is left an input until the next cable comes. End of input ends the station,
// and so does SIGTERM, SIGINT or SIGHUP, between cables or between patterns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "card/result.h"
#include "diagnose/diagnose_command.h"
#include "diagnose/diagnosis_report.h"

// What one cable's run gave.
struct CableRun {
    std::optional<DiagnosisReport> report;  // when lines were judged
    std::string why;                        // when none were: the reason, as the run says it
    std::vector<std::string> notes;         // what else it said: e.g. that its record was kept
};

// How the station's output is shown.
struct StationScreen {
    bool terminal = false;  // standard output is a terminal: block letters and a prompt
    bool colour = false;    // ... that takes ANSI colours
    int columns = 80;
    std::string dot = "#";  // one dot of the block letters
};

// The screen standard output is: a terminal (its width, whether it takes colour and, from the
// locale's settings, whether block letters may be drawn in full blocks) or not.
StationScreen ScreenOfStandardOutput();

// The text that shows a cable's verdict: on a terminal the faulty wires' findings, then the
// verdict and the faulty wires' names in block letters; otherwise a line of its own per cable,
// the findings indented under it.
std::string ShowCableVerdict(const std::string& cable, const CableRun& run,
                             const StationScreen& screen);

// The lines read from a descriptor: each without its line end (and a carriage return before
// it), the last one even without a line end, until end of input or a stop signal.
class StationLines {
  public:
    explicit StationLines(int input) : input_(input) {}

    struct Line {
        std::string text;
        bool tooLong = false;  // longer than any serial; what was read of it is dropped
    };
    // The next line, or nothing at end of input or once a stop signal has come.
    std::optional<Line> Next();

  private:
    int input_;
    std::string buffer_;
    bool ended_ = false;
    bool overlong_ = false;
};

// The card the station tests on, as the port library found it.
struct StationCard {
    int32_t base = 0;
    std::string description;
};

struct StationCalls {
    // Why a serial cannot be recorded (too long, a control character), or nothing.
    std::function<std::optional<Failure>(const std::string& serial)> checkSerial;
    // One cable's diagnosis, as a single run with --cable SERIAL makes it, recorded alike.
    std::function<CableRun(const std::string& serial)> runCable;
    // Writes to standard output at once; false when it could not.
    std::function<bool(const std::string& text)> print;
};

// Runs the station on standard input until end of input (exit status 0), a stop signal (128 +
// the signal) or output that cannot be written (2). Every line of the card is set as an input
// before the first cable and after each one.
int RunStation(int input, const StationCard& card, const StationScreen& screen,
               const StationCalls& calls);

// --station, once the card is reached: each cable through RunDiagnosis with its serial as
// --cable, recorded as `recording` says.
CommandOutcome RunStationCommand(const DiagnoseOptions& options, const RunRecording& recording);
