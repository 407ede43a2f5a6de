// The diagnosis program's command line and its run over the installed port library.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "card/card_io.h"
#include "card/result.h"
#include "diagnose/diagnosis_report.h"
#include "diagnose/run_record.h"
#include "records/history_listing.h"
#include "records/history_store.h"
#include "records/history_sync.h"

inline constexpr const char* kDiagnoseProgram = "dio-loopback-diagnose";
inline constexpr int kMaxRepeat = 1000;

struct DiagnoseOptions {
    bool json = false;
    bool help = false;
    bool version = false;
    std::vector<Channel> directions{Channel::One, Channel::Two};
    int repeat = 1;
    bool list = false;                // --list: the cards found, not a diagnosis
    std::optional<std::string> card;  // --card: the card, in KIVLIB_CARD's forms; wins over it
    // The history: --record keeps a run on the simulated card too, --no-record keeps none.
    bool record = false;
    bool noRecord = false;
    // What the operator typed, kept with the record as typed.
    std::string serial;  // --serial: the card's serial
    std::string cable;   // --cable: the cable's serial
    std::string note;    // --note
    // Reading the history instead of a diagnosis: --history lists the records (with --serial,
    // --cable and --card as filters beside --since, --until and --verdict), --show one of them.
    bool history = false;
    bool csv = false;
    std::optional<std::string> show;
    std::optional<SummaryKey> summary;
    HistoryFilter filter;
    // --report FILE: the run's report page (or, with --show, that record's), PDF, SVG or PNG by
    // the file's extension.
    std::optional<std::string> report;
    // --station: one cable after another on a known-good card, each cable's serial a line of
    // standard input (diagnose/station.h).
    bool station = false;
    // With a shared history named, --history and --show read it; --local reads this bench's own
    // history instead. --history --sync sends this bench's unsent records to the shared one.
    bool local = false;
    bool sync = false;
};

// The arguments after the program name, or why they are refused.
Result<DiagnoseOptions> ParseDiagnoseOptions(const std::vector<std::string>& args);

std::string DiagnoseUsage();
// "dio-loopback-diagnose 0.1": the program and the project's version.
std::string DiagnoseVersion();

struct CommandOutcome {
    int exitStatus = 0;  // 0 all good, 1 faults found, 2 no diagnosis
    std::string out;
    std::string err;
};

// What the program reaches on the machine.
struct DiagnoseMachine {
    // Sets up the port library for the card named by the options' --card or, without it, by
    // KIVLIB_CARD; false when it could not, having said why on standard error.
    std::function<bool(const DiagnoseOptions& options)> reachCard;
    // --list: every card found, and which one a run with no setting uses.
    std::function<CommandOutcome(bool json)> listCards;
    // Where a run's record goes.
    RunRecording recording;
    // --history and --show: the history to read (the shared one when one is named, unless
    // `local`), and where its listing is written as it is read (a listing of many records is
    // not held whole).
    std::function<Result<HistoryReader>(bool local)> openHistory;
    std::function<void(std::string_view)> write;
    // --history --sync: this bench's unsent records sent to the shared history.
    std::function<Result<SyncReport>()> syncHistory;
    // Before --history, --show or --sync, which reach no card: every capability the program
    // holds for the card's ports given up, so that files and a server are reached as the user
    // who ran it, no more. False when it could not, having said why on standard error.
    std::function<bool()> giveUpPrivilege;
};

CommandOutcome RunDiagnoseCommand(const std::vector<std::string>& args,
                                  const DiagnoseMachine& machine);

// The whole program: --help, --version, refusal of a command line it does not understand, or
// the diagnosis, for which `reachCard` sets up the port library first (false when it could not,
// having said why on standard error). A refused command line reaches nothing.
CommandOutcome RunDiagnoseCommand(const std::vector<std::string>& args,
                                  const std::function<bool()>& reachCard);

// Runs the patterns in the chosen directions on the card at `cardBase` and judges every line.
// `card` is what the report says of the card.
DiagnosisReport DiagnoseLoopback(int32_t cardBase, const DiagnoseOptions& options,
                                 std::string card);

// Reaches the card through the port library as installed, runs the patterns and reports. A card
// that cannot be reached gives status 2 and nothing more: the port library reports why. A port
// access that fails on the way ends the program as PortFailureOutcome says (status 2), never
// with a verdict. Every run that reached the card is kept as `recording` says (KeepRecord); a
// record that could not be kept changes neither the verdict nor the exit status.
// What a run that reached its card ended with, for a caller that shows it its own way (the
// station): its end, its record and what became of the record.
struct RunFinish {
    RunEnd end;
    BenchRecord record;
    RecordFate fate;
};
CommandOutcome RunDiagnosis(const DiagnoseOptions& options, const RunRecording& recording = {},
                            std::optional<RunFinish>* finished = nullptr);

// Writes the report page of `record` to --report's file when one was asked for: the outcome's
// status becomes 2 and its standard error says why when the page could not be written (what
// was printed of the run stands).
void WriteAskedReportPage(const BenchRecord& record, const DiagnoseOptions& options,
                          CommandOutcome& outcome);

// How the diagnosis ends when SIGTERM, SIGINT or SIGHUP stopped it (diagnose/stop_signals.h):
// 128 + the signal, no verdict. `touched`: the card had been written to (and was left at zeros).
CommandOutcome StoppedOutcome(int signal, bool touched, bool json);

// What the program prints and how it ends when a port access fails during the diagnosis: the
// card could not be reached, which says nothing of the cable.
CommandOutcome PortFailureOutcome(const std::string& reason, bool json);
