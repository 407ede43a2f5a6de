/*
 * Runs a bench station that tests one cable after another: a serial is read, the cable is
 * diagnosed, and the verdict is shown before the next serial is asked for. The line reader waits
 * on the input and the stop signal together, so a signal also ends an idle station. The main loop
 * reaches the outside only through the calls handed to it for checking a serial, running a cable
 * and printing, and the last function binds these to the real diagnosis and standard output. How a
 * verdict looks depends on the screen's facts, which are gathered once at the start.
 */
#include "diagnose/station.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "card/card_io.h"
#include "card/messages.h"
#include "diagnose/big_letters.h"
#include "diagnose/stop_signals.h"
#include "records/record_fields.h"
#include "signals/signals.h"

namespace {

// No serial is longer; a line that is must be something else, and is not kept whole.
constexpr size_t kLongestLine = 4096;

// Terminal escape sequences for bold green, bold red and bold yellow, and the reset that ends
// them.
constexpr const char* kPassColour = "\033[1;32m";
constexpr const char* kFailColour = "\033[1;31m";
constexpr const char* kNoVerdictColour = "\033[1;33m";
constexpr const char* kPlain = "\033[0m";

std::string CableName(const std::string& cable) {
    return cable.empty() ? "cable without a serial" : "cable " + cable;
}

bool LocaleTakesUtf8() {
    // The first of these that is set is the one the C library would use for the character set.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        // An empty variable counts as unset, but the first one with a value decides alone:
        // LC_ALL=C gives false even when LANG is en_US.UTF-8.
        if (value != nullptr && *value != '\0') {
            const std::string_view setting(value);
            return setting.find("UTF-8") != std::string_view::npos ||
                   setting.find("utf8") != std::string_view::npos ||
                   setting.find("utf-8") != std::string_view::npos ||
                   setting.find("UTF8") != std::string_view::npos;
        }
    }
    return false;
}

// `text` in block letters of dots two columns wide where that fits the screen, else one.
std::vector<std::string> Large(const std::string& text, const StationScreen& screen) {
    const std::string wide = screen.dot + screen.dot;
    // Doubling each dot doubles the width: a text 30 dots wide takes 60 of 80 columns and is drawn
    // wide, while one of 45 would need 90 and gets single dots.
    const bool fits = BigLettersWidth(text) * 2 <= screen.columns;
    return BigLetters(text, fits ? wide : screen.dot, screen.columns);
}

std::string Painted(const std::vector<std::string>& rows, const char* colour,
                    const StationScreen& screen) {
    std::string text;
    for (const std::string& row : rows) {
        // Colour is opened and reset within each row, so it does not run on into the newline or
        // the text after it; empty rows get no escape codes.
        text += screen.colour && !row.empty() ? colour + row + kPlain : row;
        text += "\n";
    }
    return text;
}

// The faulty wires' names, as many as one band of block letters holds.
std::string NamesThatFit(const std::vector<WireSummary>& faulty, const StationScreen& screen,
                         size_t& shown) {
    std::string names;
    shown = 0;
    for (const WireSummary& wire : faulty) {
        const std::string more = (names.empty() ? "" : " ") + WirePinName(wire.line);
        if (BigLettersWidth(names + more) > screen.columns) {
            break;
        }
        names += more;
        ++shown;
    }
    return names;
}

std::string Rule(const std::string& title, const StationScreen& screen) {
    const bool blocks = screen.dot != "#";
    const std::string bar = blocks ? "\u2500" : "-";
    std::string text = bar + bar + bar + " " + title + " ";
    // Columns are counted here, not the length of `text`, because the block bar is one column but
    // three bytes in UTF-8. The 5 is three bars and two spaces: a title of 8 characters uses 13
    // columns, leaving 67 bars on a screen of 80.
    const int used = 5 + static_cast<int>(title.size());
    for (int i = used; i < screen.columns; ++i) {
        text += bar;
    }
    return text + "\n";
}

}  // namespace

StationScreen ScreenOfStandardOutput() {
    StationScreen screen;
    screen.terminal = ::isatty(STDOUT_FILENO) == 1;
    // Output to a file or pipe keeps the defaults, and the verdict is then laid out as plain lines
    // without colour or block letters.
    if (!screen.terminal) {
        return screen;
    }
    winsize size{};
    // A failed call or a width under 20, such as the 0 some terminals report, leaves the default
    // width in place.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) {
        screen.columns = size.ws_col;
    }
    const char* term = std::getenv("TERM");
    screen.colour =
        term != nullptr && std::string_view(term) != "dumb" && std::getenv("NO_COLOR") == nullptr;
    screen.dot = LocaleTakesUtf8() ? "\u2588" : "#";
    return screen;
}

// Builds the whole text and prints nothing itself. One list of faulty wires feeds the verdict, the
// summary, the findings and the large pin names, so these agree with each other. Without a report
// the wire count stays 0 and the run's reason takes the place of the summary.
std::string ShowCableVerdict(const std::string& cable, const CableRun& run,
                             const StationScreen& screen) {
    std::vector<WireSummary> faulty;
    int wires = 0;
    if (run.report) {
        for (const WireSummary& wire : SummariseWires(*run.report)) {
            ++wires;
            if (!wire.good()) {
                faulty.push_back(wire);
            }
        }
    }
    const std::string verdict = !run.report ? "NO VERDICT" : faulty.empty() ? "PASS" : "FAIL";
    std::vector<std::string> pins;
    pins.reserve(faulty.size());
    for (const WireSummary& wire : faulty) {
        pins.push_back(WirePinName(wire.line));
    }
    const std::string names = Joined(pins, ", ");
    const std::string summary = !run.report ? run.why
                                : faulty.empty()
                                    ? std::to_string(wires) + " wires good, " +
                                          std::to_string(run.report->lines.size()) + " line tests"
                                    : std::to_string(faulty.size()) + " of " +
                                          std::to_string(wires) + " wires faulty: " + names;
    std::string findings;
    for (const WireSummary& wire : faulty) {
        findings += "line " + std::to_string(wire.line) + " (" + WirePinName(wire.line) +
                    "): " + WireDescription(wire) + "\n";
    }
    std::string text;
    if (!screen.terminal) {
        text = CableName(cable) + ": " + verdict + ": " + summary + "\n";
        // Each finding ends in a newline, so the search always succeeds and `at` moves past it to
        // the next line or to the end.
        for (size_t at = 0; at < findings.size();) {
            const size_t end = findings.find('\n', at);
            text += "  " + findings.substr(at, end - at + 1);
            at = end + 1;
        }
        for (const std::string& note : run.notes) {
            text += "  " + note + "\n";
        }
        return text;
    }
    text = "\n" + Rule(CableName(cable), screen) + findings + "\n";
    const char* colour = !run.report      ? kNoVerdictColour
                         : faulty.empty() ? kPassColour
                                          : kFailColour;
    text += Painted(Large(verdict, screen), colour, screen);
    if (!faulty.empty()) {
        size_t shown = 0;
        const std::string big = NamesThatFit(faulty, screen, shown);
        text += "\n" + Painted(BigLetters(big, screen.dot, screen.columns), colour, screen);
        // Wires whose names did not fit the band are counted here; the summary line below still
        // names them all.
        if (shown < faulty.size()) {
            text += "and " + std::to_string(faulty.size() - shown) + " more\n";
        }
    }
    text += "\n" + verdict + ", " + CableName(cable) + ": " + summary + "\n";
    for (const std::string& note : run.notes) {
        text += note + "\n";
    }
    return text;
}

// Gives the next line of input, or nothing once the input ends or a stop signal has come. State
// lasts between calls: `buffer_` holds bytes read but not yet returned, `overlong_` says the
// current line has lost its start, and `ended_` says no more will be read. Each pass first tries
// to answer from this state and only then waits for more.
std::optional<StationLines::Line> StationLines::Next() {
    for (;;) {
        // Checked before the buffer, so lines already read are not started on after a stop signal.
        if (StopSignal() != 0) {
            return std::nullopt;
        }
        // One read can bring several lines; the rest wait in the buffer and are returned by later
        // calls without polling.
        if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
            Line line{buffer_.substr(0, end), overlong_};
            buffer_.erase(0, end + 1);
            overlong_ = false;
            // Input with CR LF line ends would otherwise leave a carriage return at the end of the
            // serial.
            if (!line.text.empty() && line.text.back() == '\r') {
                line.text.pop_back();
            }
            return line;
        }
        if (ended_) {
            // A last line without a newline still counts as a line, and so does an overlong one
            // whose text was dropped; the call after it finds both empty and ends.
            if (buffer_.empty() && !overlong_) {
                return std::nullopt;
            }
            Line line{std::move(buffer_), overlong_};
            buffer_.clear();
            overlong_ = false;
            return line;
        }
        pollfd waits[2] = {{input_, POLLIN, 0}, {StopSignalDescriptor(), POLLIN, 0}};
        // Without a stop descriptor only the input is polled; a signal that interrupts the poll is
        // then noticed through EINTR and the check at the top.
        const nfds_t count = waits[1].fd >= 0 ? 2 : 1;
        if (::poll(waits, count, -1) < 0) {
            if (errno != EINTR) {
                ended_ = true;
            }
            continue;
        }
        if (count == 2 && (waits[1].revents & POLLIN) != 0) {
            continue;  // the stop signal, seen at the top
        }
        // Any event is enough to go on to the read, not just POLLIN: a hang-up is reported on its
        // own, and the read then returns the end of input.
        if (waits[0].revents == 0) {
            continue;
        }
        char chunk[1024];
        const ssize_t got = ::read(input_, chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            ended_ = true;  // end of input, or input that cannot be read: no more cables
            continue;
        }
        std::string_view data(chunk, static_cast<size_t>(got));
        if (overlong_) {
            // The rest of a line too long to take: dropped up to its end.
            const size_t end = data.find('\n');
            if (end == std::string_view::npos) {
                continue;
            }
            // The newline itself is kept, so the buffer starts with it and the next pass returns
            // an empty line marked too long, which is how the caller learns of it.
            data.remove_prefix(end);
        }
        buffer_.append(data);
        // Only an unfinished line is dropped. Clearing the buffer bounds the memory used by input
        // that never sends a newline.
        if (buffer_.find('\n') == std::string::npos && buffer_.size() > kLongestLine) {
            buffer_.clear();
            overlong_ = true;
        }
    }
}

// `shown` carries the result of the latest print, and the loop goes on only while it is true, so a
// station whose output has gone stops testing. Refused lines are not counted as tested.
int RunStation(int input, const StationCard& card, const StationScreen& screen,
               const StationCalls& calls) {
    bool shown = calls.print(
        std::string("Cable station on ") + card.description + ".\n" +
        (screen.terminal ? "Scan each cable's serial (or press Enter for a cable without one) to "
                           "test it; Ctrl-D ends the station.\n"
                         : "Each line read is a cable's serial (an empty line: a cable without "
                           "one), tested as it is read; end of input ends the station.\n"));
    // Nothing drives the cable while it is plugged in.
    SetAllInputs(card.base);
    StationLines lines(input);
    int tested = 0, passed = 0, failed = 0;
    while (shown) {
        if (screen.terminal) {
            // If this prompt fails, one more line is still waited for and handled before the loop
            // looks at `shown` again.
            shown = calls.print("\nNext cable: scan its serial, or press Enter for none: ");
        }
        const std::optional<StationLines::Line> line = lines.Next();
        if (!line) {
            break;
        }
        if (line->tooLong) {
            shown = calls.print(
                "Not tested: the line read is longer than any serial. Scan the cable again.\n");
            continue;
        }
        if (std::optional<Failure> refused = calls.checkSerial(line->text)) {
            shown = calls.print("Not tested: " + refused->error + ". Scan the cable again.\n");
            continue;
        }
        const CableRun run = calls.runCable(line->text);
        // A run sets one channel to drive, so all ports go back to inputs before the verdict is
        // shown and the cable is changed.
        SetAllInputs(card.base);
        ++tested;
        // A run without a report adds to neither count; the closing line gets those by
        // subtraction, so 10 tested with 7 passed and 2 failed leaves 1 without a verdict.
        if (run.report) {
            (DiagnosisExitStatus(*run.report) == 0 ? passed : failed) += 1;
        }
        shown = calls.print(ShowCableVerdict(line->text, run, screen));
    }
    if (!shown) {
        return 2;  // nothing can be shown: no more cables are taken
    }
    const int signal = StopSignal();
    calls.print(std::string(screen.terminal ? "\n" : "") + "Station ended" +
                (signal != 0 ? " by " + SignalName(signal) : std::string(" at the end of input")) +
                ": " + std::to_string(tested) + (tested == 1 ? " cable" : " cables") + " tested, " +
                std::to_string(passed) + " passed, " + std::to_string(failed) + " failed, " +
                std::to_string(tested - passed - failed) + " without a verdict.\n");
    // Follows the shell's convention for a process ended by a signal: SIGINT, which is 2, gives
    // 130. Failed cables do not change the status.
    return signal != 0 ? 128 + signal : 0;
}

namespace {

// The reason a run printed for a person, without the program's name before it.
std::string Reason(std::string printed) {
    const std::string prefix = std::string(kDiagnoseProgram) + ": ";
    if (printed.starts_with(prefix)) {
        printed.erase(0, prefix.size());
    }
    while (!printed.empty() && printed.back() == '\n') {
        printed.pop_back();
    }
    return printed;
}

// What the station shows of one cable's run.
CableRun CableRunOf(const CommandOutcome& outcome, const std::optional<RunFinish>& finished) {
    CableRun run;
    // An empty `finished` means the run ended before there was a record, so the reason comes from
    // the command's error text.
    if (!finished) {
        // The card was not reached, or a signal came before it was touched: nothing recorded.
        run.why = outcome.err.empty() ? "the card could not be reached" : Reason(outcome.err);
        run.notes.emplace_back("no record: the card was not tested");
        return run;
    }
    run.report = finished->end.report;
    if (!run.report) {
        run.why = Reason(finished->end.printed);
    }
    const RecordFate& fate = finished->fate;
    // Three cases are told apart: kept, tried and failed, or skipped on purpose. The shared
    // history gets a note only when sending did not succeed.
    run.notes.push_back(fate.kept     ? "record " + finished->record.id + " kept"
                        : fate.failed ? "the record was not kept: " + fate.why
                                      : "not recorded: " + fate.why);
    if (fate.shared.named && !fate.shared.sent) {
        run.notes.push_back("not sent to the shared history yet: " + fate.shared.why);
    }
    return run;
}

}  // namespace

CommandOutcome RunStationCommand(const DiagnoseOptions& options, const RunRecording& recording) {
    const CardOpening card = OpenCard();
    if (!card.portsOpen || !card.cardFound) {
        return {2, {}, {}};  // the port library has said why on standard error
    }
    StationCalls calls;
    calls.checkSerial = [](const std::string& serial) {
        return CheckTypedText("the cable's serial", serial, kMaxSerialCharacters);
    };
    // Each cable runs on its own copy of the options, with just the station flag and the cable's
    // serial changed; directions, repeats and the note carry over. The captured references stay
    // valid because `calls` is used only within this function.
    calls.runCable = [&options, &recording](const std::string& serial) {
        DiagnoseOptions one = options;
        one.station = false;
        one.cable = serial;
        std::optional<RunFinish> finished;
        const CommandOutcome outcome = RunDiagnosis(one, recording, &finished);
        return CableRunOf(outcome, finished);
    };
    calls.print = [](const std::string& text) {
        std::fputs(text.c_str(), stdout);
        // Flushing at each print brings out the prompt, which has no newline, and shows a closed
        // or full output at once.
        return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    };
    // The station has already printed everything itself, so only the exit status is filled in.
    return {
        RunStation(STDIN_FILENO, {card.facts.base, card.message}, ScreenOfStandardOutput(), calls),
        {},
        {}};
}
