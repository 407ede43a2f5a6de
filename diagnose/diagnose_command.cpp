/*
 * Parses the command line, picks the one command it asks for and, for a run, diagnoses the card
 * and records how that ended. The options are checked as a whole before a card or history is
 * touched. A run opens the card, checks that each driving chip reads back what it is given, then
 * drives the patterns; once the card is open, its ends pass through FinishRun, which keeps the
 * record and builds the output. Two things cut across this path: a stop signal, asked for between
 * steps, and a port failure, whose handler ends the process itself.
 */
#include "diagnose/diagnose_command.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "card/card_io.h"
#include "card/messages.h"
#include "card/port_backend.h"
#include "card/port_library.h"
#include "diagnose/diagnosis_report.h"
#include "diagnose/history_command.h"
#include "diagnose/loopback_run.h"
#include "diagnose/station.h"
#include "diagnose/stop_signals.h"
#include "records/record_fields.h"
#include "records/report_page.h"
#include "signals/signals.h"

namespace {

constexpr const char* kProgram = kDiagnoseProgram;

// One line saying what was wrong, and where to look: the usage itself only on --help.
std::string Refusal(const std::string& why) {
    return std::string(kProgram) + ": " + why + "\nTry \"" + kProgram +
           " --help\" for the options.\n";
}

// --repeat's count, 1 to kMaxRepeat in decimal, or why not.
Result<int> ParseRepeat(const std::string& text) {
    int value = 0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    // from_chars accepts no leading blank or plus sign and stops at the first character it cannot
    // use, so "10x" leaves stop before end. A number too large for an int, such as 99999999999,
    // gives an error code instead of wrapping. Such texts are refused, not read in part.
    if (text.empty() || text.front() == '-' || ec != std::errc() || stop != end || value < 1 ||
        value > kMaxRepeat) {
        return Failure{"--repeat takes a whole number from 1 to " + std::to_string(kMaxRepeat) +
                       ", not \"" + ShownSetting(text) + "\""};
    }
    return value;
}

// "--direction=1" is "--direction 1": the option's name, and the value joined to it if any.
std::pair<std::string, std::optional<std::string>> SplitJoinedValue(const std::string& arg) {
    // Only the first '=' splits, so a value may hold more of them: "--card=sim:open=5" gives
    // "--card" and "sim:open=5". "--card=" gives an empty value, which is not the same as no
    // value. An argument without the two dashes is left whole.
    if (size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
        return {arg.substr(0, equals), arg.substr(equals + 1)};
    }
    return {arg, std::nullopt};
}

// The option's flag among `options` when it is one that takes no value, else null.
bool* FlagOf(const std::string& name, DiagnoseOptions& options) {
    // Asking changes nothing: the caller sets the flag through the returned pointer, and only
    // after its own checks. A new flag needs a branch here to be known at all.
    if (name == "--json") {
        return &options.json;
    }
    if (name == "--help" || name == "-h") {
        return &options.help;
    }
    if (name == "--list") {
        return &options.list;
    }
    if (name == "--record") {
        return &options.record;
    }
    if (name == "--no-record") {
        return &options.noRecord;
    }
    if (name == "--history") {
        return &options.history;
    }
    if (name == "--csv") {
        return &options.csv;
    }
    if (name == "--station") {
        return &options.station;
    }
    if (name == "--local") {
        return &options.local;
    }
    if (name == "--sync") {
        return &options.sync;
    }
    return name == "--version" ? &options.version : nullptr;
}

// What the operator types, kept with the record: the option's field and its longest value.
std::string* TypedTextOf(const std::string& option, DiagnoseOptions& options, size_t& longest) {
    // Set before the option is recognised, so it means something only when the returned pointer is
    // not null. The two serials share one limit.
    longest = option == "--note" ? kMaxNoteCharacters : kMaxSerialCharacters;
    if (option == "--serial") {
        return &options.serial;
    }
    if (option == "--cable") {
        return &options.cable;
    }
    return option == "--note" ? &options.note : nullptr;
}

// A name listed here also needs its own branch in TakeValue, which reads whatever reaches its end
// as the count of --repeat.
bool TakesValue(const std::string& option) {
    for (const char* name :
         {"--direction", "--repeat", "--card", "--serial", "--cable", "--note", "--show",
          "--summary", "--since", "--until", "--verdict", "--report"}) {
        if (option == name) {
            return true;
        }
    }
    return false;
}

// The value of --show, --summary, --since, --until or --verdict into `options`, or why it is
// refused.
std::optional<Failure> TakeHistoryValue(const std::string& option, const std::string& value,
                                        DiagnoseOptions& options) {
    if (option == "--show") {
        // Only the form is checked: 1 to 36 hexadecimal digits or hyphens, in either case and kept
        // as typed. Whether a record matches is found out when the history is read.
        if (value.empty() || value.size() > 36 ||
            value.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos) {
            return Failure{
                "--show takes a record's id, or the start of one, as --history "
                "lists it, not \"" +
                ShownSetting(value) + "\""};
        }
        options.show = value;
        return std::nullopt;
    }
    if (option == "--summary") {
        if (value != "serial" && value != "card") {
            return Failure{"--summary takes serial or card, not \"" + ShownSetting(value) + "\""};
        }
        options.summary = value == "serial" ? SummaryKey::Serial : SummaryKey::Card;
        return std::nullopt;
    }
    if (option == "--verdict") {
        std::string result = value;
        // Only ASCII letters are changed, whatever the locale, so "no-card-answers" is accepted as
        // "NO-CARD-ANSWERS". The filter gets the upper-case form, while the refusal shows the
        // value as it was typed.
        for (char& c : result) {
            c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
        if (!OutcomeOfResult(result)) {
            return Failure{
                "--verdict takes PASS, FAIL, NO-CARD-ANSWERS, CARD-LOST or STOPPED, "
                "not \"" +
                ShownSetting(value) + "\""};
        }
        options.filter.result = result;
        return std::nullopt;
    }
    // Only --since and --until are left at this point. The second argument marks the upper bound,
    // for which a bare date stands for the whole day.
    Result<std::chrono::system_clock::time_point> time = ParseIsoTime(value, option == "--until");
    if (!time.ok()) {
        return Failure{option + ": " + time.failure.error};
    }
    (option == "--since" ? options.filter.since : options.filter.until) = *time.value;
    return std::nullopt;
}

// The value of an option that takes one into `options`, or why it is refused.
std::optional<Failure> TakeValue(const std::string& option, const std::string& value,
                                 DiagnoseOptions& options) {
    for (const char* reading : {"--show", "--summary", "--since", "--until", "--verdict"}) {
        if (option == reading) {
            return TakeHistoryValue(option, value, options);
        }
    }
    size_t longest = 0;
    // The text is stored only once CheckTypedText has accepted it, so a field of the record never
    // holds a refused value.
    if (std::string* typed = TypedTextOf(option, options, longest)) {
        if (std::optional<Failure> refused = CheckTypedText(option, value, longest)) {
            return refused;
        }
        *typed = value;
        return std::nullopt;
    }
    if (option == "--report") {
        // Refused here, before any card is reached, as any other bad value.
        if (Result<PageFormat> format = PageFormatOf(value); !format.ok()) {
            return format.failure;
        }
        options.report = value;
        return std::nullopt;
    }
    if (option == "--card") {
        // Only a missing card is refused here; the form of the value is not checked at this point.
        if (value.empty()) {
            return Failure{"--card needs a card, in the forms of KIVLIB_CARD"};
        }
        options.card = value;
        return std::nullopt;
    }
    if (option == "--direction") {
        // The order in the list matters: RunDiagnosis checks the driving chips in this order, and
        // DiagnoseLoopback hands the same list to the pattern run. "both" is therefore channel 1
        // first, then 2.
        if (value == "1") {
            options.directions = {Channel::One};
        } else if (value == "2") {
            options.directions = {Channel::Two};
        } else if (value == "both") {
            options.directions = {Channel::One, Channel::Two};
        } else {
            return Failure{"--direction takes 1, 2 or both, not \"" + ShownSetting(value) + "\""};
        }
        return std::nullopt;
    }
    // The other options that take a value have returned above, so this one is --repeat.
    Result<int> repeat = ParseRepeat(value);
    if (!repeat.ok()) {
        return repeat.failure;
    }
    options.repeat = *repeat.value;
    return std::nullopt;
}

// Why the diagnosis stops before judging any line: the driving chip did not read back what was
// written to it. A cable fault cannot do that (the chip's own outputs read back their latch), so
// every line would be misjudged.
std::string NoAnswerReason(const CardAnswer& answer, const CardOpening& opened) {
    const int32_t base = opened.facts.base;
    const std::string& card = opened.message;
    const char* channel = answer.driving == Channel::One ? "channel 1" : "channel 2";
    std::string reads;
    for (const PortMiss& miss : answer.misses) {
        reads += std::string(reads.empty() ? "" : ", ") + "port " +
                 PortLetter(8 * (miss.offset % i8255::kRegisters)) + " (" +
                 Hex(static_cast<uint32_t>(base + miss.offset), 3) + ") read " + Hex(miss.read, 2) +
                 " after " + Hex(miss.written, 2) + " was written";
    }
    // Three misses are the three data ports of the driving chip, so it looks as if nothing is
    // there at all. One or two mean that something did answer, and the text then points to a
    // shared address or a faulty card.
    std::string what =
        answer.misses.size() == 3
            ? "no card answers at " + Hex(static_cast<uint32_t>(base), 3) + " (" + card +
                  "): set as outputs, " + channel + "'s ports do not read back what was written (" +
                  reads + "), as an empty address does"
            : "the card at " + Hex(static_cast<uint32_t>(base), 3) + " (" + card +
                  ") answers only in part: set as outputs, " + channel + "'s " + reads +
                  ", where an 8255 reads back what was written; another device may share its "
                  "ports, or the card is faulty";
    if (opened.facts.kind == CardKind::KernelDriver) {
        // The driver reaches the ports it was told of: that base is the one to check.
        return what +
               ". No line is judged. Check the base the card was attached at (comedi_config "
               "NODE 8255 BASE,BASE+4, or the attach line of the card list) against the card's "
               "jumpers, and that the card is seated in its slot";
    }
    return what +
           ". No line is judged. Check that KIVLIB_CARD names the card (its I/O base, or "
           "pci:DDDD:BB:DD.F as lspci -D shows it), that the base matches the card's jumpers, and "
           "that the card is seated in its slot";
}

// --history and --show read the history and run no diagnosis; the listing's own options go
// with --history alone.
std::optional<Failure> CheckHistoryOptions(const std::set<std::string>& seen,
                                           DiagnoseOptions& options) {
    // Asks whether an option was typed, not what it was set to: "--direction both" counts as given
    // although it is also the default. Names are stored without a joined value, so "--repeat=5" is
    // found as "--repeat".
    auto given = [&seen](const char* option) { return seen.count(option) != 0; };
    const bool reading = options.history || options.show;
    if (reading && options.list) {
        return Failure{"--list and " + std::string(options.history ? "--history" : "--show") +
                       " are two things: give one"};
    }
    if (reading) {
        for (const char* diagnosisOnly :
             {"--direction", "--repeat", "--record", "--no-record", "--note", "--station"}) {
            if (given(diagnosisOnly)) {
                return Failure{std::string(options.history ? "--history" : "--show") +
                               " runs no diagnosis: it takes no " + diagnosisOnly};
            }
        }
    }
    // From here to the --sync test, options that only modify a reading are refused when that
    // reading was not asked for.
    if (options.local && !reading) {
        return Failure{"--local goes with --history or --show"};
    }
    if (options.sync && !options.history) {
        return Failure{"--sync goes with --history"};
    }
    // A sync sends all that is unsent, so an option that would narrow or format a listing is
    // refused instead of being silently ignored.
    if (options.sync) {
        for (const char* listingOnly : {"--local", "--serial", "--cable", "--card", "--since",
                                        "--until", "--verdict", "--summary", "--csv"}) {
            if (given(listingOnly)) {
                return Failure{std::string("--sync sends every unsent record of this bench to "
                                           "the shared history: it takes no ") +
                               listingOnly};
            }
        }
    }
    if (options.show) {
        for (const char* listingOnly : {"--serial", "--cable", "--card", "--since", "--until",
                                        "--verdict", "--summary", "--csv"}) {
            if (given(listingOnly)) {
                return Failure{std::string("--show gives one record: it takes no ") + listingOnly};
            }
        }
        // Returning here skips the --report test below, which is how --show ID --report FILE gets
        // through.
        return std::nullopt;
    }
    if (options.history && options.report) {
        return Failure{
            "--report draws one record's page: it goes with a run or with --show ID, "
            "not with --history"};
    }
    if (!options.history) {
        // --serial, --cable and --card are not in this list because a run takes them too: there
        // they describe the run or name its card, and only with --history do they filter.
        for (const char* listingOnly : {"--csv", "--summary", "--since", "--until", "--verdict"}) {
            if (given(listingOnly)) {
                return Failure{std::string(listingOnly) + " goes with --history"};
            }
        }
        return std::nullopt;
    }
    if (options.csv && options.json) {
        return Failure{"--csv and --json are two forms: give one"};
    }
    // With --history these name the records to list.
    if (given("--serial")) {
        // The serial is a plain string with no state for "not given", so the set of names decides.
        // --cable is handled alike, while options.card tells by itself whether it was given.
        options.filter.serial = options.serial;
    }
    if (given("--cable")) {
        options.filter.cable = options.cable;
    }
    if (options.card) {
        options.filter.card = options.card;
    }
    // Equal bounds pass. The same date for both also passes and covers that day, since --since
    // takes its start and --until its end.
    if (options.filter.since && options.filter.until &&
        *options.filter.since > *options.filter.until) {
        return Failure{"--since comes after --until: no record can be between them"};
    }
    return std::nullopt;
}

}  // namespace

// Reads the arguments from left to right and stops at the first one refused. Combinations are
// judged only after the loop, when all names are known, so the order in which options are typed
// does not change the answer. The options are returned only if the whole line holds; a caller
// never sees a half-filled set.
Result<DiagnoseOptions> ParseDiagnoseOptions(const std::vector<std::string>& args) {
    DiagnoseOptions options;
    std::set<std::string> seen;
    for (size_t i = 0; i < args.size(); ++i) {
        const auto [name, joinedValue] = SplitJoinedValue(args[i]);
        bool* flag = FlagOf(name, options);
        const bool takesValue = TakesValue(name);
        if (flag == nullptr && !takesValue) {
            return Failure{"unknown argument \"" + ShownSetting(args[i]) + "\""};
        }
        if (flag != nullptr && joinedValue) {
            return Failure{name + " takes no value"};
        }
        // Both spellings share one entry in the set, so "-h --help" is refused as a repetition.
        const std::string option = name == "-h" ? "--help" : name;
        if (!seen.insert(option).second) {
            return Failure{option + " given more than once"};
        }
        if (flag != nullptr) {
            *flag = true;
            continue;
        }
        // This test keeps the step to the next argument below within the list. An empty joined
        // value passes it and is left to TakeValue to judge.
        if (!joinedValue && i + 1 == args.size()) {
            return Failure{option + " needs a value"};
        }
        // Without a joined value the next argument is consumed as the value, even if it looks like
        // an option: "--note --json" hands "--json" over as the note. With a joined value the
        // index stays, and the next argument is read as an option of its own.
        if (std::optional<Failure> refused =
                TakeValue(option, joinedValue ? *joinedValue : args[++i], options)) {
            return *refused;
        }
    }
    if (options.record && options.noRecord) {
        return Failure{"--record and --no-record say opposite things: give one"};
    }
    if (std::optional<Failure> refused = CheckHistoryOptions(seen, options)) {
        return *refused;
    }
    // The history check has already refused --list with --history or --show, and with options such
    // as --csv that need --history. What is left to refuse are the options of a run.
    if (options.list) {
        for (const char* diagnosisOnly :
             {"--card", "--direction", "--repeat", "--record", "--no-record", "--serial", "--cable",
              "--note", "--report", "--station"}) {
            if (seen.count(diagnosisOnly) != 0) {
                return Failure{std::string("--list runs no diagnosis: it takes no ") +
                               diagnosisOnly};
            }
        }
    }
    // --station with --list, --history or --show has been refused above, so only options that
    // clash with the bench's input and output are tested here.
    if (options.station) {
        // Each cable's serial comes from standard input, and its verdict is shown for a person.
        static constexpr std::pair<const char*, const char*> kNotWithStation[] = {
            {"--cable", "each cable's serial is a line of standard input"},
            {"--json", "it shows each verdict for a person"},
            {"--report", "a cable's page is drawn afterwards with --show ID --report FILE"},
        };
        for (const auto& [option, why] : kNotWithStation) {
            if (seen.count(option) != 0) {
                return Failure{std::string("--station takes no ") + option + ": " + why};
            }
        }
    }
    return options;
}

std::string DiagnoseVersion() {
    return std::string(kProgram) + " " + DIO_LOOPBACK_VERSION + "\n";
}

// This text is not tied to the parser. The limits of 1000 rounds, 100 and 1000 characters are
// written out here, while the parser uses kMaxRepeat, kMaxSerialCharacters and kMaxNoteCharacters;
// a change to an option, a limit or an exit status has to be made here as well. The leading
// std::string is what lets the program's name be joined to the literals.
std::string DiagnoseUsage() {
    return std::string("Usage: ") + kProgram +
           " [--json] [--card CARD] [--direction 1|2|both] [--repeat N]\n"
           "           [--serial TEXT] [--cable TEXT] [--note TEXT] [--record | --no-record]\n"
           "           [--report FILE]\n"
           "       " +
           kProgram +
           " --station [--card CARD] [--direction 1|2|both] [--repeat N]\n"
           "           [--serial TEXT] [--note TEXT] [--record | --no-record]\n"
           "       " +
           kProgram +
           " --list [--json]\n"
           "       " +
           kProgram +
           " --history [--json | --csv] [--summary serial|card] [--serial TEXT]\n"
           "           [--cable TEXT] [--card CARD] [--since TIME] [--until TIME] [--verdict "
           "RESULT]\n"
           "           [--local]\n"
           "       " +
           kProgram +
           " --history --sync [--json]\n"
           "       " +
           kProgram +
           " --show ID [--json] [--local] [--report FILE]\n"
           "       " +
           kProgram +
           " --help | --version\n"
           "\n"
           "Tests the card's loop-back cable: the first line of the report is PASS or FAIL,\n"
           "then each faulty wire with its likely causes, then a verdict for every faulty\n"
           "line test in each direction.\n"
           "\n"
           "  --json                one JSON document on standard output instead of the report\n"
           "  --card CARD           the card to test, in the forms of KIVLIB_CARD (which it\n"
           "                        wins over): comedi:/dev/comediN, an I/O base such as 0x300,\n"
           "                        pci:DDDD:BB:DD.F, sim or sim:FAULTS\n"
           "  --list                list every card found and how, whether this user may use\n"
           "                        it and why not, and which one a run with no card set uses;\n"
           "                        exit status 0 when it could look, 2 when it could not\n"
           "  --direction 1|2|both  which channel drives: 1, 2, or both (1 then 2, the default)\n"
           "  --repeat N            run the patterns N times (1 to 1000); a line whose reads\n"
           "                        differ between rounds is reported intermittent\n"
           "  --serial TEXT         the card's serial, kept with the run's record\n"
           "  --cable TEXT          the cable's serial, kept with the run's record\n"
           "  --note TEXT           a note kept with the run's record (serials up to 100\n"
           "                        characters, a note up to 1000; no control characters)\n"
           "  --report FILE         also draw the run's report page into FILE, an A4 page\n"
           "                        with a picture of the cable: PDF, SVG or PNG by the\n"
           "                        name's extension (.pdf, .svg, .png); with --show ID,\n"
           "                        that record's page\n"
           "  --station             a cable bench: each line of standard input is the next\n"
           "                        cable's serial (an empty line: none); each cable is\n"
           "                        tested and recorded as a run with --cable is, its\n"
           "                        verdict shown large; every line of the card is left an\n"
           "                        input between cables; end of input ends it (status 0)\n"
           "  --record              keep a run on the simulated card in the history too\n"
           "  --no-record           keep no record of this run\n"
           "  --history             list the history's records, newest first, one line each\n"
           "                        (--json: one array; --serial, --cable and --card: only\n"
           "                        the records that name them)\n"
           "  --csv                 with --history: one row per record, for a spreadsheet\n"
           "  --since TIME          with --history: the records from TIME on, in UTC\n"
           "                        (2026-12-25, 2026-12-25T18:14, 2026-12-25T18:14:37)\n"
           "  --until TIME          with --history: the records up to TIME (a date: all of it)\n"
           "  --verdict RESULT      with --history: the records with that result (PASS, FAIL,\n"
           "                        NO-CARD-ANSWERS, CARD-LOST, STOPPED)\n"
           "  --summary serial|card with --history: runs, passes, fails, first-pass yield and\n"
           "                        last result per serial or per card\n"
           "  --show ID             one record's whole report as its run printed it (ID as\n"
           "                        --history shows it, or more of it); with --json the record\n"
           "  --local               with --history or --show: read this bench's own history,\n"
           "                        not the shared one\n"
           "  --sync                with --history: send this bench's unsent records to the\n"
           "                        shared history now, and say how many\n"
           "  -h, --help            show this text\n"
           "  --version             show the program's version\n"
           "\n"
           "A value may also be joined to its option: --direction=1, --repeat=10, --card=0x300.\n"
           "\n"
           "Lines are the bits 0 to 23 of the channel word: port A holds lines 0-7, B 8-15,\n"
           "C 16-23, and the bit within the port is the line mod 8. A line test is named after\n"
           "its driving end: \"1A.5\" is line 5 driven from channel 1, port A, bit 5 and read at\n"
           "2A.5 (direction 1); \"2A.5\" is the same wire driven from channel 2 (direction 2).\n"
           "The JSON fields \"port\" and \"bit\" name the same port and bit; partners are lines.\n"
           "A wire joins line n of channel 1 to line n of channel 2; a fault it shows from\n"
           "both ends is the cable's, one from one end only is a port's.\n"
           "\n"
           "Verdicts, from the reading end:\n"
           "  good          reads what is driven\n"
           "  reads-high    always 1: an open wire against the pull-ups, or a line stuck high\n"
           "                (from the connector these look alike)\n"
           "  reads-low     always 0: a line stuck low or a short to ground\n"
           "  shorted       bridged to the partner line(s): reads the AND of their levels\n"
           "  crossed       reads what the partner line drives: the cable crosses them\n"
           "  intermittent  reads differ between rounds (with --repeat)\n"
           "  unexplained   no single fault class explains every read; the patterns and what\n"
           "                was read are shown\n"
           "\n"
           "Patterns: all zeros, all ones, a walking one and a walking zero, in each direction.\n"
           "First each driving chip must read back 0x55, 0xaa and 0x00 from its own ports, or\n"
           "no card answers there and no line is judged. The card is reached through the port\n"
           "library's settings KIVLIB_CARD, KIVLIB_PORTS and KIVLIB_TRACE; with neither\n"
           "KIVLIB_CARD nor --card set, the one card found is used (see --list). A word of\n"
           "zeros is written on the driving channel at the end.\n"
           "\n"
           "Every run that reached a card is kept in the bench's history, whatever its end\n"
           "(runs on the simulated card only with --record): KIVLIB_HISTORY=PATH names the\n"
           "history's file, KIVLIB_HISTORY=off keeps none; by default it is\n"
           "/var/lib/dio-loopback/history.db where that folder is, else\n"
           "$XDG_DATA_HOME/dio-loopback/history.db (~/.local/share/dio-loopback/...). A record\n"
           "that cannot be kept is said in one line (and with --json in the document's\n"
           "\"record\"); the verdict and the exit status stand.\n"
           "\n"
           "Each record is also sent to the shared history of several benches that the\n"
           "libpq connection string in /etc/dio-loopback/history.conf names\n"
           "(KIVLIB_HISTORY_SHARED=FILE names another such file, =off none); the password\n"
           "comes from libpq's password or service file. A record that cannot be sent stays\n"
           "unsent in the local history and goes with the next run or --history --sync; one\n"
           "line says so, and the verdict and the exit status stand. With a shared history\n"
           "named, --history and --show read it, every bench's records.\n"
           "\n"
           "Exit status: 0 every line test good, 1 faults found, 2 the card could not be\n"
           "reached (a port access that failed included), is in use by another program, does\n"
           "not answer, its settings were refused, the command line was not understood, or the\n"
           "report could not be written (e.g. a full disk, or a pipe whose reader has gone)\n"
           "or --report's page could not be (the report stands, and the reason is said);\n"
           "128 + the signal when SIGTERM, SIGINT or SIGHUP ended the run (143, 130, 129: the\n"
           "access in flight completes and the driving channel is left at zeros). With --json\n"
           "the reason no line was judged is also given as the document\n"
           "{\"error\": \"...\", \"result\": \"...\"}, its result NO-CARD-ANSWERS, CARD-LOST,\n"
           "STOPPED or NOT-TESTED (the card was not reached); a diagnosis's result is PASS or\n"
           "FAIL. --history and --show end with 0 when they could read the history (an empty\n"
           "one included), 2 when they could not; --show with 1 when no record has that id.\n"
           "--station ends with 0 at the end of its input, 128 + the signal when one ended it\n"
           "(between cables, or between patterns of the cable in hand, which then has no\n"
           "verdict), 2 when the card could not be reached or its output written.\n"
           "--history --sync ends with 0 when no record is left unsent, 2 when some are.\n";
}

// Serves callers that have only a way to reach the card. The machine it builds refuses --list with
// status 2 and leaves the remaining members empty; an empty giveUpPrivilege makes the other
// overload skip that step. Capturing reachCard by reference is enough, because the machine lives
// only for this call.
CommandOutcome RunDiagnoseCommand(const std::vector<std::string>& args,
                                  const std::function<bool()>& reachCard) {
    return RunDiagnoseCommand(
        args, DiagnoseMachine{[&reachCard](const DiagnoseOptions&) { return reachCard(); },
                              [](bool json) {
                                  const std::string why = "no cards can be listed here";
                                  return CommandOutcome{2,
                                                        json ? FormatJsonError(why) : std::string(),
                                                        std::string(kProgram) + ": " + why + "\n"};
                              },
                              RunRecording{},
                              {},
                              {},
                              {},
                              {}});
}

// The order of the tests is the order of precedence: --help wins over --version, and both win over
// any command given with them. Each branch returns, so one call carries out one command.
CommandOutcome RunDiagnoseCommand(const std::vector<std::string>& args,
                                  const DiagnoseMachine& machine) {
    // The whole line must be understood before even --help is answered: "--help --bogus" is
    // refused with status 2.
    Result<DiagnoseOptions> parsed = ParseDiagnoseOptions(args);
    if (!parsed.ok()) {
        return {2, {}, Refusal(parsed.failure.error)};
    }
    const DiagnoseOptions& options = *parsed.value;
    if (options.help) {
        return {0, DiagnoseUsage(), {}};
    }
    if (options.version) {
        return {0, DiagnoseVersion(), {}};
    }
    if (options.list) {
        return machine.listCards(options.json);
    }
    // These commands touch no card, so the privilege is dropped before any history is read or
    // sent, and the command ends if that fails. A machine without giveUpPrivilege goes straight
    // on.
    if ((options.sync || options.history || options.show) && machine.giveUpPrivilege &&
        !machine.giveUpPrivilege()) {
        // The reason is already on standard error.
        return {2,
                options.json ? FormatJsonError("the program could not give up its privilege") : "",
                {}};
    }
    if (options.sync) {
        return RunSyncCommand(options, machine.syncHistory);
    }
    if (options.history || options.show) {
        return RunHistoryCommand(options, machine.openHistory, machine.write);
    }
    // Called for a run or a station only; help, version, listing and history have returned by now.
    // It must succeed before the first port access.
    if (!machine.reachCard(options)) {
        // The reason is already on standard error.
        return {2,
                options.json
                    ? FormatJsonError("the process could not be prepared for the card; the "
                                      "reason is on standard error",
                                      kResultNotTested)
                    : std::string(),
                {}};
    }
    if (options.station) {
        return RunStationCommand(options, machine.recording);
    }
    return RunDiagnosis(options, machine.recording);
}

// Adds to the outcome instead of replacing it: the report and earlier messages stay, and the
// reason goes last on standard error. A failed page turns the status into 2 whatever it was, 1 for
// faults found included.
void WriteAskedReportPage(const BenchRecord& record, const DiagnoseOptions& options,
                          CommandOutcome& outcome) {
    if (!options.report) {
        return;
    }
    if (std::optional<Failure> failed = WriteReportPage(record, *options.report)) {
        outcome.err += std::string(kProgram) + ": " + failed->error + "\n";
        outcome.exitStatus = 2;
    }
}

namespace {

// Shared by StoppedOutcome and the recorded ends of RunDiagnosis, so the same words are used with
// and without a record. `touched` must be true once a port may have been written, since it decides
// what is said about the state of the driving channel.
std::string StoppedReason(int signal, bool touched) {
    return std::string("ended by ") + SignalName(signal) +
           (touched ? " before the diagnosis was complete: no line is judged; the driving "
                      "channel was left at a word of zeros"
                    : " before the card was touched: no line is judged");
}

std::string PortFailureReason(const std::string& reason) {
    return "the card could not be reached: " + reason;
}

// What a run that reached its card knows while it runs, for its record.
struct RunInHand {
    // Two clocks, because the wall clock can be set while a run is under way: the first gives the
    // record its start time, the second only measures. Both are read when the struct is made, so
    // making it starts the timing.
    std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
    CardOpening card;
    // The library's access count when the run began. FactsOf subtracts it, so a later run in the
    // same process records only its own accesses: begun at 600 and ended at 900, it records 300.
    uint64_t accessesBefore = 0;
};

// The duration and the number of accesses are taken at the moment of the call, so this belongs at
// the end of a run. The duration is cut, not rounded, to whole milliseconds.
RunFacts FactsOf(const RunInHand& run, const RunRecording& recording) {
    RunFacts facts;
    facts.started = run.started;
    facts.duration = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - run.clock);
    facts.bench = recording.bench;
    facts.user = recording.user;
    facts.card = run.card;
    facts.portAccesses = PortLibraryAccessCount() - run.accessesBefore;
    return facts;
}

// Keeps the run's record, then says how the run ended: its report (or its JSON document, with
// what became of the record in it), the reason on standard error when no line was judged, and
// one line more when the record could not be kept, or not sent to the shared history. The
// verdict and the status stand either way. The report page, when asked for, is drawn from the
// same record; a page that cannot be written makes the status 2, as a report that cannot be
// printed does.
CommandOutcome FinishRun(const RunEnd& end, const DiagnoseOptions& options,
                         const RunRecording& recording, const RunInHand& run,
                         std::optional<RunFinish>* finished = nullptr) {
    const BenchRecord record = MakeBenchRecord(end, options, FactsOf(run, recording));
    // The fate of the record must be known before any output is built, because the JSON document
    // carries it along with the record's id.
    const RecordFate fate = KeepRecord(record, options, recording);
    CommandOutcome outcome{end.exitStatus, {}, {}};
    if (options.json) {
        // Works on a copy, so the `end` handed on through `finished` stays without the record's
        // entry.
        nlohmann::ordered_json document = end.document;
        document["record"] = RecordFateJson(fate, record.id);
        outcome.out = JsonText(document);
    } else if (end.report) {
        outcome.out = end.printed;
    }
    // When no line was judged the reason goes to standard error in both forms; with --json
    // standard output has its document as well. A judged run puts nothing there at this point.
    if (!end.report) {
        outcome.err = end.printed;
    }
    // The two tests together cover the cases. Kept and sent: no line. Kept but not sent: one line,
    // from the second test. Not kept but sent: one line, which says so. Neither kept nor sent: two
    // lines, the second beginning with "nor". Without a shared history only the first test can
    // speak.
    if (fate.failed) {
        outcome.err += std::string(kProgram) + ": the record was not kept: " + fate.why +
                       (fate.shared.sent ? "; it was sent to the shared history alone" : "") + "\n";
    }
    if (fate.shared.named && !fate.shared.sent) {
        outcome.err += std::string(kProgram) +
                       (fate.kept ? ": the record is kept in the local history, unsent: "
                                  : ": nor could the record be sent to the shared history: ") +
                       fate.shared.why + "\n";
    }
    WriteAskedReportPage(record, options, outcome);
    // Null when the caller needs only the outcome. What is handed over holds the run's own status,
    // so a page that could not be written shows only in the returned outcome.
    if (finished != nullptr) {
        *finished = RunFinish{end, record, fate};
    }
    return outcome;
}

}  // namespace

// The end for a stop that leaves no record. The status follows the shell's convention: SIGTERM is
// 15, so 128 + 15 = 143. The reason is given on standard error even when the JSON document has it
// too.
CommandOutcome StoppedOutcome(int signal, bool touched, bool json) {
    const std::string why = StoppedReason(signal, touched);
    return {128 + signal,
            json ? FormatJsonError(why, ResultName(RunOutcome::Stopped)) : std::string(),
            std::string(kProgram) + ": " + why + "\n"};
}

// The counterpart for a port failure before a card was found; it builds the outcome and keeps no
// record.
CommandOutcome PortFailureOutcome(const std::string& reason, bool json) {
    const std::string why = PortFailureReason(reason);
    return {2, json ? FormatJsonError(why, ResultName(RunOutcome::CardLost)) : std::string(),
            std::string(kProgram) + ": " + why + "\n"};
}

// Until a card is found the run has nothing to record: a stop before opening, or a card that
// cannot be opened, returns its outcome directly and leaves `finished` untouched. After that each
// return goes through FinishRun. The order of the steps matters: the failure handler is in place
// before the first access, and no line is judged before each driving chip has answered.
CommandOutcome RunDiagnosis(const DiagnoseOptions& options, const RunRecording& recording,
                            std::optional<RunFinish>* finished) {
    // Shared with the end on a port failure, which may come at any access of the run.
    auto run = std::make_shared<RunInHand>();
    // Nothing of the report is printed yet: the program ends with the reason alone, once the
    // run's record is kept.
    SetPortFailureEnd([options, recording, run](const std::string& reason) {
        // The handler owns copies of the options and the recording and shares `run`, so it does
        // not depend on this call's local variables. What run->card holds when the failure comes
        // decides: with a card found the run is recorded as CardLost, otherwise only the outcome
        // is given.
        const CommandOutcome outcome =
            run->card.cardFound
                ? FinishRun(UnjudgedEnd(RunOutcome::CardLost, 2, PortFailureReason(reason)),
                            options, recording, *run)
                : PortFailureOutcome(reason, options.json);
        std::fputs(outcome.out.c_str(), stdout);
        std::fputs(outcome.err.c_str(), stderr);
        // std::_Exit runs no destructors or exit handlers and does not flush the streams on Linux,
        // so without this line buffered output could be lost. Nothing after the failed access is
        // executed.
        std::fflush(nullptr);
        std::_Exit(outcome.exitStatus);
    });
    if (int signal = StopSignal(); signal != 0) {
        return StoppedOutcome(signal, false, options.json);
    }
    // Read before the card is opened, so the accesses made while opening it count towards the run.
    run->accessesBefore = PortLibraryAccessCount();
    const CardOpening card = OpenCard();
    if (!card.portsOpen || !card.cardFound) {
        // The port library has said why on standard error already; once is enough.
        return {2,
                options.json ? FormatJsonError("the card could not be reached: " + card.message,
                                               kResultNotTested)
                             : std::string(),
                {}};
    }
    // From here on a port failure is recorded, because the handler sees this card through the
    // shared struct.
    run->card = card;
    for (Channel driving : options.directions) {
        CardAnswer answer = CheckCardAnswers(card.facts.base, driving);
        // Asked before answers(): a check cut short by a signal says nothing about whether the
        // card is there, and must not end as NoCardAnswers.
        if (answer.stopped) {
            const int signal = StopSignal();
            return FinishRun(
                UnjudgedEnd(RunOutcome::Stopped, 128 + signal, StoppedReason(signal, true)),
                options, recording, *run, finished);
        }
        if (!answer.answers()) {
            return FinishRun(
                UnjudgedEnd(RunOutcome::NoCardAnswers, 2, NoAnswerReason(answer, card)), options,
                recording, *run, finished);
        }
    }
    DiagnosisReport report = DiagnoseLoopback(card.facts.base, options, card.message);
    // A signal may have cut the patterns short, so the report is dropped and the run ends as
    // stopped, even if the signal came only after the last pattern.
    if (int signal = StopSignal(); signal != 0) {
        return FinishRun(
            UnjudgedEnd(RunOutcome::Stopped, 128 + signal, StoppedReason(signal, true)), options,
            recording, *run, finished);
    }
    return FinishRun(JudgedEnd(std::move(report)), options, recording, *run, finished);
}

// Does the measuring and judging only: it keeps no record, prints nothing and does not look at the
// stop signal, so the caller has to ask for that before using the report. The chips must have
// answered beforehand, or each line would be misjudged.
DiagnosisReport DiagnoseLoopback(int32_t cardBase, const DiagnoseOptions& options,
                                 std::string card) {
    std::vector<uint32_t> patterns = DiagnosisPatterns();
    DiagnosisReport report;
    report.card = std::move(card);
    report.directions = options.directions;
    report.rounds = options.repeat;
    // Counts the list of patterns once, however many directions are driven.
    report.patternsPerRound = static_cast<int>(patterns.size());
    for (const auto& reads :
         RunLoopbackPatterns(cardBase, options.directions, patterns, options.repeat)) {
        // Each direction is analysed from its own reads, and its verdicts are appended in the
        // order they come, so the lines of one direction stay together in the report.
        for (auto& verdict : AnalyseDirection(reads)) {
            report.lines.push_back(std::move(verdict));
        }
    }
    return report;
}
