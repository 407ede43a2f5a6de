// dio-loopback-diagnose: the headless loop-back diagnosis for production benches.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "card/card_setting.h"
#include "card/linux/card_host.h"
#include "card/linux/finding/card_discovery.h"
#include "card/linux/start/privileged_start.h"
#include "card/linux/start/standard_descriptors.h"
#include "card/port_settings.h"
#include "card/stderr_report.h"
#include "diagnose/card_listing.h"
#include "diagnose/diagnose_command.h"
#include "diagnose/stop_signals.h"
#include "records/history_sync.h"
#include "records/local_history.h"
#include "records/record_fields.h"

namespace {

// Where each run's record goes: the history the settings name, written as the user who ran the
// program (by then it holds no capability), one transaction per record.
RunRecording HistoryRecording(const HistorySettings& history) {
    RunRecording recording;
    recording.bench = ThisHostName();
    recording.user = ThisLoginName();
    recording.keep = [history](const BenchRecord& record) -> std::optional<Failure> {
        Result<HistoryPlace> place = CurrentHistoryPlace(history);
        if (!place.ok()) {
            return place.failure;
        }
        if (place.value->off()) {
            return std::nullopt;
        }
        return KeepInHistory(*place.value, record);
    };
    // Sent as the user who ran the program too, the password from libpq's own files.
    recording.share = [history](const BenchRecord& record, bool keptLocally) {
        return ShareRecord(record, keptLocally, history);
    };
    if (history.history == "off") {
        recording.keep = nullptr;
        recording.share = nullptr;
        recording.whyNotKept = "KIVLIB_HISTORY=off";
    }
    return recording;
}

// Before the card is reached: a KIVLIB_HISTORY the program cannot use is refused as any bad
// setting is, and root makes the bench's history folder while it may still give it to the
// group. False when the run is refused, having said why.
bool PrepareHistory(const HistorySettings& history, const PortSettings& settings,
                    const DiagnoseOptions& options) {
    if (options.noRecord) {
        return true;
    }
    if (history.history && !history.history->empty()) {
        if (Result<HistoryPlace> place = ChooseHistoryPlace(history, false); !place.ok()) {
            ReportOnStderr(place.failure.error);
            return false;
        }
        return true;
    }
    const bool simulated =
        settings.card && !settings.card->empty() &&
        std::holds_alternative<SimulatedSetting>(ParseCardSetting(*settings.card));
    if (!simulated || options.record) {
        for (std::optional<Failure> failed : {MakeBenchHistoryFolder(), JoinBenchHistoryGroup()}) {
            if (failed) {
                ReportOnStderr("warning: " + failed->error);
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: with standard output closed, the card's lock or /dev/port
    // would take its number, and the report would be written into the machine's ports.
    if (!OpenMissingStandardDescriptors()) {
        return 2;
    }
    // A signal to end comes to a stop between patterns; a closed output pipe is a write error.
    InstallStopSignals();
    std::vector<std::string> args(argv + 1, argv + argc);
    const PortSettings settings = ReadPortSettings();
    const HistorySettings history = ReadHistorySettings();
    // The shared history's password comes from libpq's password file or service file alone,
    // never from the environment, where libpq would otherwise take it.
    ::unsetenv("PGPASSWORD");
    // The card is reached only once the command line is understood, and as in the window
    // program every capability is given up as soon as the ports are open.
    DiagnoseMachine machine{
        [&settings, &history](const DiagnoseOptions& options) {
            PortSettings cardSettings = settings;
            if (options.card) {
                cardSettings.card = options.card;
            }
            if (!PrepareHistory(history, cardSettings, options)) {
                return false;
            }
            return PrepareProcessForCard(cardSettings, RealCardHost()) == 0;
        },
        // Looking opens no device but a Comedi one, once stat(2) has shown it to be one, for
        // comedilib's queries, and touches no port; it is done with the capabilities the program
        // holds, which say whether a listed card's raw ports are within reach.
        [](bool json) { return ListCards(FindCards(RealCardHost()), json); },
        HistoryRecording(history),
        [&history](bool local) -> Result<HistoryReader> {
            // The shared history when one is named, as the user who ran the program.
            if (!local) {
                Result<std::optional<HistoryReader>> shared = SharedHistoryReader(history);
                if (!shared.ok()) {
                    return shared.failure;
                }
                if (*shared.value) {
                    return std::move(**shared.value);
                }
            }
            Result<HistoryPlace> place = CurrentHistoryPlace(history);
            if (!place.ok()) {
                return place.failure;
            }
            if (place.value->off()) {
                return Failure{"KIVLIB_HISTORY=off names no history to read"};
            }
            return LocalHistoryReader(*place.value);
        },
        [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); },
        [&history] { return SyncHistory(history); },
    };
    CommandOutcome outcome = RunDiagnoseCommand(args, machine);
    std::fputs(outcome.out.c_str(), stdout);
    std::fputs(outcome.err.c_str(), stderr);
    // A report that did not reach its reader (a full disk, a closed pipe) is no report.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        ReportOnStderr(std::string("cannot write the report to standard output: ") +
                       std::strerror(errno));
        return 2;
    }
    return outcome.exitStatus;
}
