/*
 * Draws the record of one cable test as a single A4 page in PDF, SVG or PNG, and puts it on disk.
 * PictureOf turns the line tests into wires, bridges and findings; DrawPage draws the parts from
 * top to bottom through one Pen, the middle ones returning the height at which the next may begin.
 * RenderReportPage gathers the page as bytes in memory and WriteReportPage passes them to
 * ReplaceFile, so the disk is not touched until the whole page has been drawn. RenderReportPage
 * must find cairo loaded before anything calls Ca(). The cairo context keeps colour, font and path
 * between calls, so the order of the Pen calls matters.
 */
#include "records/report_page.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>
#include <set>
#include <utility>

#include "card/card_io.h"
#include "card/messages.h"
#include "records/cairo_calls.h"
#include "records/record_fields.h"

namespace {

// cairo's calls, once RenderReportPage, the one way in that draws, has found it loaded.
const CairoCalls& Ca() {
    // The value is there only when loading succeeded, so a call ahead of RenderReportPage's check
    // would dereference nothing.
    return *Cairo().value;
}

// ---- What the record's line tests say of each wire ------------------------------------------

constexpr int kLines = kChannelLines;

// The line of a name such as "1A.6", or -1.
int LineOfName(std::string_view name) {
    // The length is tested first, so the indexing that follows stays inside the name.
    if (name.size() != 4 || (name[0] != '1' && name[0] != '2') || name[1] < 'A' || name[1] > 'C' ||
        name[2] != '.' || name[3] < '0' || name[3] > '7') {
        return -1;
    }
    // The channel digit is checked but does not enter the number: "1B.3" and "2B.3" both give 1 *
    // 8 + 3 = 11, the same wire seen from its two ends.
    return (name[1] - 'A') * 8 + (name[3] - '0');
}

// A line test's partner "1A.6" is on wire "A.6".
std::string PartnerWires(const RecordedLine& test) {
    std::vector<std::string> wires;
    for (const std::string& partner : test.partners) {
        const int line = LineOfName(partner);
        // A partner that is not a line name is kept as it was written, so the reader still sees
        // what the record said.
        wires.push_back(line < 0 ? partner : WirePinName(line));
    }
    return Joined(wires, ", ");
}

// How a line test reads, in the few words beside its wire.
std::string Reading(const RecordedLine& test) {
    if (test.verdict == "reads-high") {
        return "reads high";
    }
    if (test.verdict == "reads-low") {
        return "reads low";
    }
    if (test.verdict == "shorted") {
        return "shorted to " + PartnerWires(test);
    }
    if (test.verdict == "crossed") {
        return "crossed with " + PartnerWires(test);
    }
    // Other verdicts, "intermittent" and "good" among them, already read well as they stand.
    return test.verdict;
}

// The guess printed after a reading in the findings beside the wires. A verdict without a guess of
// its own sends the reader to the list of faults lower on the page.
std::string LikelyCause(const std::string& verdict) {
    if (verdict == "reads-high") {
        return "an open wire or stuck high";
    }
    if (verdict == "reads-low") {
        return "stuck low or shorted to 0 V";
    }
    if (verdict == "shorted") {
        return "the wires are bridged";
    }
    if (verdict == "crossed") {
        return "the cable crosses them";
    }
    if (verdict == "intermittent") {
        return "a loose contact or a broken strand";
    }
    return "see the line tests below";
}

// Anything but the exact word "good" counts as a fault, so a verdict this code does not know shows
// up on the page rather than passing.
bool IsGood(const RecordedLine& test) {
    return test.verdict == "good";
}

// What is written beside a faulty wire, from its line tests (one per direction tested).
std::string Finding(const std::vector<const RecordedLine*>& tests) {
    // At least one test is needed, as tests[0] is read at once. PictureOf calls this only for a
    // wire that was tested and has a test that is not good.
    if (tests.size() == 1) {
        return tests[0]->name + " " + Reading(*tests[0]) + ": " + LikelyCause(tests[0]->verdict);
    }
    const RecordedLine& first = *tests[0];
    // The readings are compared as well as the verdicts: two "shorted" tests that name different
    // partners are not alike and must both be told.
    const bool alike = std::all_of(tests.begin(), tests.end(), [&first](const RecordedLine* t) {
        return t->verdict == first.verdict && Reading(*t) == Reading(first);
    });
    if (alike) {
        return Reading(first) + " both ways: " + LikelyCause(first.verdict);
    }
    // From here on the tests differ, so of two tests at most one is good, and the other is the one
    // to explain.
    auto good =
        std::find_if(tests.begin(), tests.end(), [](const RecordedLine* t) { return IsGood(*t); });
    if (tests.size() == 2 && good != tests.end()) {
        const RecordedLine& bad = good == tests.begin() ? *tests[1] : *tests[0];
        // With 1A.5 reading high and 2A.5 good this begins "1A.5 reads high, 2A.5 good", and the
        // return below adds ": a port, not the cable".
        std::string text = bad.name + " " + Reading(bad) + ", " + (*good)->name + " good";
        // A steady level one way only: the wire conducts the other way, so a port is at fault.
        if (bad.verdict == "reads-high" || bad.verdict == "reads-low") {
            return text + ": a port, not the cable";
        }
        return text + ": " + LikelyCause(bad.verdict);
    }
    // The tests disagree and none of the cases above fits, so each reading is listed without a
    // cause: "1A.5 reads high, 2A.5 reads low".
    std::string text;
    for (const RecordedLine* test : tests) {
        text += (text.empty() ? "" : ", ") + test->name + " " + Reading(*test);
    }
    return text;
}

// True when at least one of the tests has the verdict; the others may say something else.
bool HasVerdict(const std::vector<const RecordedLine*>& tests, std::string_view verdict) {
    return std::any_of(tests.begin(), tests.end(),
                       [verdict](const RecordedLine* t) { return t->verdict == verdict; });
}

// The kind of a straight wire (neither crossed nor shorted) from its line tests.
WireKind StraightKind(const std::vector<const RecordedLine*>& tests) {
    // An empty list would count as all good, since all_of holds for nothing. PictureOf skips wires
    // without a test before it asks.
    const bool allGood =
        std::all_of(tests.begin(), tests.end(), [](const RecordedLine* t) { return IsGood(*t); });
    const bool anyGood =
        std::any_of(tests.begin(), tests.end(), [](const RecordedLine* t) { return IsGood(*t); });
    if (allGood) {
        return WireKind::Good;
    }
    // The order of these checks decides mixed wires: one that reads low one way and high the other
    // is drawn as stuck low.
    if (HasVerdict(tests, "reads-low")) {
        return WireKind::StuckLow;
    }
    if (HasVerdict(tests, "reads-high")) {
        // High with no good test means that nothing was seen to conduct, so the wire is drawn
        // open. A good test the other way shows that it does conduct, which leaves a line stuck
        // high. With one direction tested, a high reading is therefore drawn as open.
        return anyGood ? WireKind::StuckHigh : WireKind::Open;
    }
    if (HasVerdict(tests, "intermittent")) {
        return WireKind::Intermittent;
    }
    return WireKind::Unexplained;
}

// Finds the line that stands for a group of shorted lines, the one that is its own parent. Two
// lines are in the same group exactly when their roots are equal.
int FindRoot(std::vector<int>& parent, int line) {
    while (parent[line] != line) {
        // Each step also hangs the line on its grandparent, which shortens later searches without
        // changing any root; this is why `parent` is not const.
        parent[line] = parent[parent[line]];
        line = parent[line];
    }
    return line;
}

// ---- Text ---------------------------------------------------------------------------------

// Every text of the record is drawn through PrintableText: cairo draws nothing more once given
// bytes that are not UTF-8, and a control character has no glyph.
constexpr const char* kFace = "Liberation Sans";
constexpr const char* kEllipsis = "\xE2\x80\xA6";
constexpr const char* kDash = "\xE2\x80\x94";

// Red, green and blue from 0 to 1, as cairo_set_source_rgb takes them.
struct Colour {
    double r, g, b;
};
constexpr Colour kInk{0.08, 0.08, 0.1};
constexpr Colour kMuted{0.38, 0.38, 0.42};
constexpr Colour kRule{0.62, 0.62, 0.66};
constexpr Colour kFaint{0.9, 0.9, 0.92};
constexpr Colour kRed{0.78, 0.0, 0.0};
constexpr Colour kWhite{1, 1, 1};

// Which point of a text its x coordinate gives: the left end, the middle or the right end.
enum class Align { Left, Centre, Right };

// Drawing on the page: text by its baseline, in points from the page's top left corner.
class Pen {
  public:
    // The context is borrowed: RenderReportPage owns it and keeps it until DrawPage has returned.
    explicit Pen(cairo_t* cr) : cr_(cr) {}

    // The font stays in force until the next call, and Width measures with it. Set it before
    // Fitted, Wrapped or Text, or the text is measured in one font and drawn in another.
    void Font(double size, bool bold = false) {
        Ca().cairo_select_font_face(cr_, kFace, CAIRO_FONT_SLANT_NORMAL,
                                    bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
        Ca().cairo_set_font_size(cr_, size);
    }
    // The colour applies when something is stroked, filled or written, not when a path is laid
    // down. The parameter's type is written with "::" because inside the class the plain name
    // means this method.
    void Colour(const ::Colour& colour) {
        Ca().cairo_set_source_rgb(cr_, colour.r, colour.g, colour.b);
    }

    // Gives the advance, the distance to where a next text would begin, rather than the extent of
    // the ink, so spaces at the ends count too.
    double Width(const std::string& text) {
        cairo_text_extents_t extents;
        Ca().cairo_text_extents(cr_, text.c_str(), &extents);
        return extents.x_advance;
    }

    // `text` cut to `width` with an ellipsis, whole when it fits.
    std::string Fitted(std::string text, double width) {
        if (Width(text) <= width) {
            return text;
        }
        // Characters go from the end until the rest and the ellipsis fit together. If not even one
        // fits, the ellipsis is returned alone, whatever its width.
        while (!text.empty() && Width(text + kEllipsis) > width) {
            text.pop_back();
            // A character of several bytes must go as a whole: its continuation bytes have the
            // form 10xxxxxx and its first byte is 0xC0 or above. Half a character would not be
            // UTF-8, and cairo would draw nothing more.
            while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
                text.pop_back();
            }
            if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) {
                text.pop_back();
            }
        }
        return text + kEllipsis;
    }

    // `text` broken at spaces into lines no wider than `width`.
    std::vector<std::string> Wrapped(const std::string& text, double width) {
        std::vector<std::string> lines;
        std::string line;
        size_t start = 0;
        // The last word ends at text.size(), which sets `start` one past it and ends the loop. An
        // empty text passes through once with an empty word and yields no lines at all.
        while (start <= text.size()) {
            size_t end = text.find(' ', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            const std::string word = text.substr(start, end - start);
            std::string joined = line;
            joined.append(line.empty() ? "" : " ").append(word);
            // A word is never moved down from an empty line, so one that is too wide by itself
            // still gets a line of its own instead of leaving a blank one above it.
            if (!line.empty() && Width(joined) > width) {
                lines.push_back(line);
                line = word;
            } else {
                line = joined;
            }
            start = end + 1;
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
        for (std::string& each : lines) {
            // Only a line made of a single overlong word can still be too wide here; it is cut
            // with an ellipsis.
            each = Fitted(each, width);
        }
        return lines;
    }

    // The y is the baseline, so the letters stand above it. The width is measured only where the
    // alignment needs it, in the font set at that moment.
    void Text(double x, double y, const std::string& text, Align align = Align::Left) {
        const double width = align == Align::Left ? 0 : Width(text);
        Ca().cairo_move_to(cr_,
                           align == Align::Left     ? x
                           : align == Align::Centre ? x - width / 2
                                                    : x - width,
                           y);
        Ca().cairo_show_text(cr_, text.c_str());
    }

    // Draws and then clears the path gathered so far, in the current colour. An empty `dashes`
    // makes cairo draw a solid line, so a dash pattern does not carry over from one Stroke to the
    // next.
    void Stroke(double width, const std::vector<double>& dashes = {}) {
        Ca().cairo_set_line_width(cr_, width);
        Ca().cairo_set_dash(cr_, dashes.data(), static_cast<int>(dashes.size()), 0);
        Ca().cairo_stroke(cr_);
    }
    // Only adds to the path; nothing shows until Stroke. Several lines can be gathered and drawn
    // in one go, and a path left unstroked would come out with the next one.
    void Line(double x0, double y0, double x1, double y1) {
        Ca().cairo_move_to(cr_, x0, y0);
        Ca().cairo_line_to(cr_, x1, y1);
    }
    // The new sub-path keeps cairo from joining the current point to the start of the circle with
    // a straight line. The caller fills or strokes the dot.
    void Dot(double x, double y, double radius) {
        Ca().cairo_new_sub_path(cr_);
        Ca().cairo_arc(cr_, x, y, radius, 0, 2 * M_PI);
    }
    cairo_t* cairo() const { return cr_; }

  private:
    cairo_t* cr_;
};

// ---- The page's parts ---------------------------------------------------------------------

// A4 in points, and the margins.
constexpr double kPageWidth = 595.28;
constexpr double kPageHeight = 841.89;
constexpr double kLeft = 42;
constexpr double kRight = kPageWidth - 42;
constexpr double kPngDotsPerInch = 150;

// Whole seconds in UTC, whatever the machine's time zone. The text and its terminator must fit in
// 64 bytes; the longest format used here, the footer's, needs 23 characters.
std::string UtcTime(std::chrono::system_clock::time_point when, const char* format) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::strftime(text, sizeof text, format, &utc);
    return text;
}

// 999 gives "999 ms", 1000 gives "1.0 s" and 12340 gives "12.3 s"; longer times stay in seconds.
std::string Duration(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms < 1000) {
        return std::to_string(ms) + " ms";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

// The result has been through PrintableText, so callers draw it as it is. The dash tells a field
// left empty from one that failed to print.
std::string OrDash(const std::string& text) {
    return text.empty() ? kDash : PrintableText(text);
}

// A PCI ID as lspci writes it, four hex digits without "0x".
std::string PciId(unsigned id) {
    return Hex(id, 4).substr(2);
}

// How the card was reached: the setting, and what it led to.
std::string ReachedThrough(const RecordedCard& card) {
    // Each part found adds an entry, and details are appended to the latest with parts.back(). The
    // driver and board therefore have to be handled inside the Comedi block, before a PCI entry is
    // pushed.
    std::vector<std::string> parts{card.setting.empty() ? std::string("the one card found")
                                                        : card.setting};
    if (!card.comediNode.empty()) {
        parts.push_back("Comedi " + card.comediNode);
        if (!card.comediDriver.empty()) {
            parts.back() += ", driver " + card.comediDriver;
        }
        if (!card.comediBoard.empty()) {
            parts.back() += ", board " + card.comediBoard;
        }
    }
    if (!card.pciSlot.empty()) {
        parts.push_back("PCI " + card.pciSlot);
        // An ID is shown only when both its halves are known.
        if (card.pciVendor && card.pciDevice) {
            parts.back() += " " + PciId(*card.pciVendor) + ":" + PciId(*card.pciDevice);
        }
        if (card.pciSubsystemVendor && card.pciSubsystemDevice) {
            parts.back() += " (subsystem " + PciId(*card.pciSubsystemVendor) + ":" +
                            PciId(*card.pciSubsystemDevice) + ")";
        }
    }
    if (card.base) {
        parts.push_back("base " + Hex(static_cast<unsigned>(*card.base), 3));
    }
    return PrintableText(Joined(parts, "  \xC2\xB7  "));
}

// Directions 1 and 2 with a repeat of 3 read "both directions, 3 rounds"; direction 1 alone with a
// repeat of 1 reads "channel 1 drives, 1 round".
std::string Tested(const BenchRecord& record) {
    std::string text;
    if (record.directions.size() >= 2) {
        text = "both directions";
    } else if (record.directions.size() == 1) {
        text = "channel " + std::to_string(record.directions[0]) + " drives";
    } else {
        text = kDash;
    }
    return text + ", " + std::to_string(record.repeat) +
           (record.repeat == 1 ? " round" : " rounds");
}

// The reason a run gave no verdict, from its own JSON document: {"error": "..."}.
std::string NoVerdictReason(const BenchRecord& record) {
    // The last argument turns exceptions off: a report that is empty or not JSON gives a discarded
    // value, which is not an object, so the outcome's own sentence is used instead.
    const nlohmann::json document = nlohmann::json::parse(record.report, nullptr, false);
    // contains() has to come before the lookup, because operator[] on a const document must not be
    // given a key that is missing.
    if (document.is_object() && document.contains("error") && document["error"].is_string()) {
        return PrintableText(document["error"].get<std::string>());
    }
    switch (record.outcome) {
        case RunOutcome::NoCardAnswers:
            return "No card answers: no line was judged.";
        case RunOutcome::CardLost:
            return "The card could not be reached during the run: no line was judged.";
        case RunOutcome::Stopped:
            return "Stopped by a signal before the diagnosis was complete: no line was judged.";
        default:
            return PrintableText(record.result);
    }
}

// Wires and line tests are counted apart, as one wire may be tested once in each direction.
struct Counts {
    int wires = 0;
    int goodWires = 0;
    int tests = 0;
    int goodTests = 0;
};

// `picture` must be PictureOf the same record. A wire is good when it has no finding: if one wire
// fails both ways in a full run, 46 of 48 tests are good and 23 of 24 wires.
Counts CountsOf(const BenchRecord& record, const CablePicture& picture) {
    Counts counts;
    counts.tests = static_cast<int>(record.lines.size());
    counts.goodTests =
        static_cast<int>(std::count_if(record.lines.begin(), record.lines.end(), IsGood));
    // When nothing was judged the wires stay at zero too, rather than being counted as good for
    // want of findings.
    if (!record.lines.empty()) {
        counts.wires = kLines;
        counts.goodWires = static_cast<int>(
            std::count_if(picture.findings.begin(), picture.findings.end(),
                          [](const std::string& finding) { return finding.empty(); }));
    }
    return counts;
}

// The positions are fixed: the heading ends with its rule at y = 66, above the verdict box that
// begins at 78.
void DrawHeading(Pen& pen, const BenchRecord& record) {
    pen.Colour(kInk);
    pen.Font(17, true);
    pen.Text(kLeft, 56, "Loop-back cable test report");
    pen.Font(8);
    pen.Colour(kMuted);
    pen.Text(kRight, 46, "two-channel 8255 digital I/O card, 48 lines", Align::Right);
    pen.Text(kRight, 57, "dio-loopback-diagnose " + OrDash(record.version), Align::Right);
    pen.Colour(kInk);
    pen.Line(kLeft, 66, kRight, 66);
    pen.Stroke(1.2);
}

// The box reaches from y = 78 to 152 and the particulars start at 166 whatever is written here, so
// the text to its right has to stay within that height.
void DrawVerdict(Pen& pen, const BenchRecord& record, const CablePicture& picture) {
    cairo_t* cr = pen.cairo();
    const double x = kLeft, y = 78, w = 168, h = 74;
    const bool pass = record.outcome == RunOutcome::Pass;
    const bool fail = record.outcome == RunOutcome::Fail;
    Ca().cairo_rectangle(cr, x, y, w, h);
    if (fail) {
        // Filled: a failed cable stands out on a page printed in black and white too.
        pen.Colour(kRed);
        Ca().cairo_fill(cr);
    } else {
        pen.Colour(kInk);
        // A pass gets a heavy solid frame and a run without a verdict a thin dashed one, so the
        // two differ without colour.
        pen.Stroke(pass ? 2.5 : 1.5, pass ? std::vector<double>{} : std::vector<double>{5, 3});
    }
    pen.Colour(fail ? kWhite : kInk);
    if (pass || fail) {
        pen.Font(46, true);
        // The baseline lies below the middle of the box by about half the height of the capitals,
        // which centres the word vertically.
        pen.Text(x + w / 2, y + h / 2 + 16.5, pass ? "PASS" : "FAIL", Align::Centre);
    } else {
        pen.Font(23, true);
        pen.Text(x + w / 2, y + h / 2 + 8, "NO VERDICT", Align::Centre);
    }

    const double tx = x + w + 16, width = kRight - tx;
    const Counts counts = CountsOf(record, picture);
    pen.Colour(kInk);
    double line = y + 17;
    if (counts.tests > 0) {
        pen.Font(14, true);
        pen.Text(tx, line,
                 std::to_string(counts.wires) + " wires: " + std::to_string(counts.goodWires) +
                     " good, " + std::to_string(counts.wires - counts.goodWires) + " faulty");
        pen.Font(9);
        line += 15;
        pen.Text(tx, line,
                 std::to_string(counts.tests) + " line tests: " + std::to_string(counts.goodTests) +
                     " good, " + std::to_string(counts.tests - counts.goodTests) + " faulty");
        std::vector<std::string> faulty;
        // Indexing by wire is in range because PictureOf always gives kLines findings.
        for (int wire = 0; wire < kLines; ++wire) {
            if (!picture.findings[wire].empty()) {
                faulty.push_back(WirePinName(wire));
            }
        }
        line += 13;
        if (!faulty.empty()) {
            pen.Font(9, true);
            pen.Colour(kRed);
            for (const std::string& text :
                 pen.Wrapped("Faulty wires: " + Joined(faulty, ", "), width)) {
                pen.Text(tx, line, text);
                line += 11;
            }
        } else {
            pen.Text(tx, line, "Every wire reads what is driven, in every direction tested.");
            line += 11;
        }
    } else {
        pen.Font(11, true);
        pen.Text(tx, line, "No line was judged");
        pen.Font(8.5);
        line += 14;
        for (const std::string& text : pen.Wrapped(NoVerdictReason(record), width)) {
            // Keeps a long reason off the particulars. The lines fall at y = 109, 119.5, 130,
            // 140.5 and 151; a sixth at 161.5 would pass the limit of 156 and is dropped.
            if (line > y + h + 4) {
                break;
            }
            pen.Text(tx, line, text);
            line += 10.5;
        }
    }
    if (record.card.simulated) {
        pen.Colour(kInk);
        pen.Font(8.5, true);
        // Level with the foot of the box, or lower if the text above has come that far. With no
        // faulty wire `line` is 134 here, so the note goes at 150.
        pen.Text(tx, std::max(line + 2, y + h - 2),
                 "Simulated card: a demonstration, not a test of hardware");
    }
}

// One cell of the form. The spans of a row add up to 3, or the row would not fill the grid.
struct Field {
    std::string label;
    std::string value;
    int span = 1;  // in columns of three
};

// The record's particulars as a form: a label above each value, in a ruled grid.
double DrawParticulars(Pen& pen, const BenchRecord& record) {
    // The values are made printable here, as Fitted and Text pass on to cairo whatever they are
    // given.
    const std::vector<std::vector<Field>> rows = {
        {{"CABLE SERIAL", OrDash(record.cable)},
         {"CARD SERIAL", OrDash(record.serial)},
         {"DATE (UTC)", UtcTime(record.started, "%Y-%m-%d %H:%M:%S")}},
        {{"BENCH", OrDash(record.bench)},
         {"USER", OrDash(record.user)},
         {"DURATION", Duration(record.duration) + ", " + std::to_string(record.portAccesses) +
                          " port accesses"}},
        {{"CARD", OrDash(record.card.description), 2}, {"TESTED", Tested(record)}},
        {{"REACHED THROUGH", ReachedThrough(record.card), 3}},
        {{"NOTE", OrDash(record.note), 3}},
    };
    cairo_t* cr = pen.cairo();
    const double top = 166, rowHeight = 27, column = (kRight - kLeft) / 3;
    double y = top;
    for (const auto& row : rows) {
        double x = kLeft;
        for (const Field& field : row) {
            const double width = column * field.span;
            pen.Colour(kMuted);
            pen.Font(6.3, true);
            pen.Text(x + 5, y + 9, field.label);
            pen.Colour(kInk);
            pen.Font(9.5);
            // Leaves 5 points free on either side of the value within its cell.
            pen.Text(x + 5, y + 21.5, pen.Fitted(field.value, width - 10));
            if (x > kLeft) {
                // The grid lines only gather on the path here: writing text between them does not
                // clear it, and the single Stroke after the loops draws them all in the colour of
                // the rules. The first cell needs no line, as the outer rectangle gives its left
                // edge.
                pen.Line(x, y, x, y + rowHeight);
            }
            x += width;
        }
        y += rowHeight;
        pen.Line(kLeft, y, kRight, y);
    }
    pen.Colour(kRule);
    Ca().cairo_rectangle(cr, kLeft, top, kRight - kLeft, y - top);
    pen.Stroke(0.5);
    // Five rows of 27 points from 166 end at 301.
    return y;
}

// The picture's geometry.
constexpr double kPitch = 11.5;                   // between the rows of one port
constexpr double kPortGap = 7;                    // between ports
constexpr double kPin1 = 92;                      // channel 1's pins
constexpr double kPin2 = 250;                     // channel 2's pins
constexpr double kBody = 17;                      // each connector's width
// This is 297, which leaves about 256 points for a finding before the right margin.
constexpr double kFindings = kPin2 + kBody + 30;  // the findings beside the wires
// Halfway between the pins, at 171: open wires are broken here and stuck ones tied to their level.
constexpr double kMiddle = (kPin1 + kPin2) / 2;

double RowY(double top, int line) {
    const int port = line / 8;
    return top + line * kPitch + port * kPortGap;
}

// Draws the path gathered so far in the kind's own stroke, for the cable and the legend alike, so
// that the two cannot differ.
void StrokeWire(Pen& pen, WireKind kind) {
    const WireStroke stroke = StrokeOf(kind);
    pen.Colour(stroke.red ? kRed : kInk);
    // An unexplained wire has dashes only 0.1 long, which round caps swell into dots as wide as
    // the stroke.
    Ca().cairo_set_line_cap(
        pen.cairo(), kind == WireKind::Unexplained ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
    pen.Stroke(stroke.width, stroke.dashes);
    // The cap stays on the context, so it is set back, or every later line would get round ends.
    Ca().cairo_set_line_cap(pen.cairo(), CAIRO_LINE_CAP_BUTT);
}

// A wire's path and its own stroke; an open wire is broken in the middle, with break marks.
void DrawWire(Pen& pen, double x0, double y0, double x1, double y1, WireKind kind) {
    if (kind == WireKind::Open) {
        // The halves stop at 164 and 178, either side of the middle, each with a short slanted
        // mark across its end.
        const double gap = 7;
        pen.Line(x0, y0, kMiddle - gap, y0);
        pen.Line(kMiddle - gap - 1.8, y0 + 3.2, kMiddle - gap + 1.8, y0 - 3.2);
        pen.Line(kMiddle + gap - 1.8, y0 + 3.2, kMiddle + gap + 1.8, y0 - 3.2);
        pen.Line(kMiddle + gap, y1, x1, y1);
    } else {
        pen.Line(x0, y0, x1, y1);
    }
    StrokeWire(pen, kind);
}

// The level a stuck line is tied to: 0 V below the wire, the supply (1) above it.
void DrawLevel(Pen& pen, double x, double y, bool high) {
    // The y axis points down the page, so subtracting goes up: the supply is one bar above the
    // wire, 0 V three shrinking bars below it, as in a circuit diagram.
    pen.Colour(kRed);
    if (high) {
        pen.Line(x, y, x, y - 4.6);
        pen.Line(x - 4.5, y - 4.6, x + 4.5, y - 4.6);
    } else {
        pen.Line(x, y, x, y + 3.4);
        pen.Line(x - 4.5, y + 3.4, x + 4.5, y + 3.4);
        pen.Line(x - 3, y + 5, x + 3, y + 5);
        pen.Line(x - 1.5, y + 6.6, x + 1.5, y + 6.6);
    }
    pen.Stroke(0.9);
    pen.Font(6, true);
    pen.Text(x + 6, high ? y - 3.2 : y + 6.8, high ? "1" : "0");
}

// `ys` must be in ascending order and not empty, since the bar runs from the first to the last.
// Lines between them that are not in the short are crossed without a dot.
void DrawBridge(Pen& pen, double x, const std::vector<double>& ys) {
    pen.Colour(kRed);
    pen.Line(x, ys.front(), x, ys.back());
    // The bar is stroked first, which clears the path, so that the fill below has only the dots in
    // it.
    pen.Stroke(2.4);
    for (double y : ys) {
        pen.Dot(x, y, 2.3);
    }
    Ca().cairo_fill(pen.cairo());
}

// One connector: its body with the port letters, its pins, and each line's name.
void DrawConnector(Pen& pen, double top, Channel channel) {
    cairo_t* cr = pen.cairo();
    const bool left = channel == Channel::One;
    const double pins = left ? kPin1 : kPin2;
    // The body lies outside the pins, left of them for channel 1 and right for channel 2, so the
    // pins face each other and the wires run between them.
    const double body = left ? pins - kBody : pins;
    pen.Colour(kInk);
    pen.Font(8.5, true);
    pen.Text(body + kBody / 2 + (left ? -8 : 8), top - 13,
             "Channel " + std::to_string(ChannelNumber(channel)), Align::Centre);
    for (int port = 0; port < 3; ++port) {
        // The box reaches half a pitch beyond the first and last rows. Port A thus ends at 86.25
        // below `top` and port B begins at 93.25, exactly kPortGap apart.
        const double y0 = RowY(top, port * 8) - kPitch / 2;
        const double y1 = RowY(top, port * 8 + 7) + kPitch / 2;
        Ca().cairo_rectangle(cr, body, y0, kBody, y1 - y0);
        pen.Colour(kFaint);
        // The path is kept after the fill because the same rectangle is then outlined.
        Ca().cairo_fill_preserve(cr);
        pen.Colour(kInk);
        pen.Stroke(0.8);
        pen.Font(9, true);
        pen.Colour(kMuted);
        pen.Text(body + kBody / 2, (y0 + y1) / 2 + 3.2, std::string(1, PortLetter(port * 8)),
                 Align::Centre);
    }
    pen.Font(7);
    for (int line = 0; line < kLines; ++line) {
        const double y = RowY(top, line);
        pen.Colour(kInk);
        pen.Text(left ? body - 4 : body + kBody + 4, y + 2.5, LineName(channel, line),
                 left ? Align::Right : Align::Left);
        // A pin is a hollow dot: filled white to cover the edge of the body, then outlined.
        pen.Dot(pins, y, 1.9);
        pen.Colour(kWhite);
        Ca().cairo_fill_preserve(cr);
        pen.Colour(kInk);
        pen.Stroke(0.7);
    }
}

// What is drawn later lies on top, so the bridges come after the wires they join. Returns the
// height just below the last row.
double DrawCable(Pen& pen, const BenchRecord& record, const CablePicture& picture, double top) {
    pen.Colour(kInk);
    pen.Font(10.5, true);
    pen.Text(kLeft, top, "The cable as tested");
    pen.Font(7.5);
    pen.Colour(kMuted);
    pen.Text(kLeft + 104, top,
             "Each wire joins a line of channel 1 to the same line of channel 2. Faulty wires "
             "are red and drawn as their fault.");
    const double rows = top + 34;
    DrawConnector(pen, rows, Channel::One);
    DrawConnector(pen, rows, Channel::Two);
    // Two points in from the pins' centres, just outside their radius of 1.9, so a wire touches
    // its pins without covering them.
    const double x0 = kPin1 + 2, x1 = kPin2 - 2;
    if (record.lines.empty()) {
        pen.Colour(kMuted);
        pen.Font(9, true);
        // Row 11 of rows 0 to 23, so the words stand near the middle of the empty picture.
        pen.Text(kMiddle, RowY(rows, 11) + 3, "no line judged", Align::Centre);
    }
    for (const DrawnWire& wire : picture.wires) {
        DrawWire(pen, x0, RowY(rows, wire.from), x1, RowY(rows, wire.to), wire.kind);
        // A stuck wire is drawn straight, from and to the same line, so the height of its `from`
        // end is that of the whole wire.
        if (wire.kind == WireKind::StuckLow || wire.kind == WireKind::StuckHigh) {
            DrawLevel(pen, kMiddle, RowY(rows, wire.from), wire.kind == WireKind::StuckHigh);
        }
    }
    // Each short's bridge in a column of its own, clear of the middle where levels are tied.
    static constexpr double kBridgeColumns[] = {132, 144, 156, 206, 218, 230, 120, 242};
    for (size_t i = 0; i < picture.bridges.size(); ++i) {
        std::vector<double> ys;
        for (int line : picture.bridges[i]) {
            ys.push_back(RowY(rows, line));
        }
        // The lines of a bridge come from PictureOf in ascending order, as DrawBridge needs. After
        // the eight columns the first is used again, so a ninth short shares x = 132 with the
        // first.
        DrawBridge(pen, kBridgeColumns[i % std::size(kBridgeColumns)], ys);
    }
    pen.Font(6.8);
    pen.Colour(kRed);
    // The second condition guards against a picture with fewer findings than lines.
    for (int line = 0; line < kLines && line < static_cast<int>(picture.findings.size()); ++line) {
        if (!picture.findings[line].empty()) {
            pen.Text(
                kFindings, RowY(rows, line) + 2.4,
                pen.Fitted(WirePinName(line) + "  " + picture.findings[line], kRight - kFindings));
        }
    }
    return RowY(rows, kLines - 1) + kPitch;
}

// A sample of each kind of wire, as the picture draws it.
double DrawLegend(Pen& pen, double top) {
    struct Sample {
        WireKind kind;
        const char* text;
    };
    static constexpr Sample kSamples[] = {
        {WireKind::Good, "good"},
        {WireKind::Open, "open"},
        {WireKind::Shorted, "shorted (bridged)"},
        {WireKind::Crossed, "crossed"},
        {WireKind::StuckLow, "stuck low: tied to 0"},
        {WireKind::StuckHigh, "stuck high: tied to 1"},
        {WireKind::Intermittent, "intermittent"},
        {WireKind::Unexplained, "unexplained"},
    };
    pen.Colour(kInk);
    pen.Line(kLeft, top, kRight, top);
    pen.Colour(kRule);
    pen.Stroke(0.5);
    const double column = (kRight - kLeft) / 4;
    for (size_t i = 0; i < std::size(kSamples); ++i) {
        // Four samples to a row: sample 5, stuck high, stands in column 1 of row 1.
        const double x = kLeft + column * static_cast<double>(i % 4);
        const size_t row = i / 4;
        const double y = top + 15 + 16 * static_cast<double>(row);
        const double length = 34;
        const WireKind kind = kSamples[i].kind;
        // DrawWire breaks an open wire at the middle of the cable, which is not where a sample
        // lies, so the break is drawn again here at the sample's own size.
        if (kind == WireKind::Open) {
            pen.Line(x, y, x + 11, y);
            pen.Line(x + 9.2, y + 3.2, x + 12.8, y - 3.2);
            pen.Line(x + 21.2, y + 3.2, x + 24.8, y - 3.2);
            pen.Line(x + 23, y, x + length, y);
            StrokeWire(pen, kind);
        } else if (kind == WireKind::Crossed) {
            pen.Line(x, y - 4, x + length, y + 4);
            StrokeWire(pen, kind);
        } else {
            pen.Line(x, y, x + length, y);
            StrokeWire(pen, kind);
        }
        if (kind == WireKind::Shorted) {
            // The sample has no second wire, so its bridge is a stub that reaches 5 points below
            // the line.
            DrawBridge(pen, x + length / 2, {y, y + 5});
        }
        if (kind == WireKind::StuckLow || kind == WireKind::StuckHigh) {
            DrawLevel(pen, x + length / 2, y, kind == WireKind::StuckHigh);
        }
        pen.Colour(kInk);
        pen.Font(7);
        pen.Text(x + length + 5, y + 2.5, kSamples[i].text);
    }
    // Room for the two rows of samples. A ninth kind of wire would start a third row and need
    // more.
    return top + 44;
}

// One entry of the list of faults: a wire's line tests together where they found the same.
struct FaultEntry {
    std::string names;  // "1B.1, 2B.1"
    std::string verdict;
    std::string detail;
};

// Goes by wire, so the list is in the order of the lines and not of the record. The tests are held
// as pointers into record.lines, used only within this call.
std::vector<FaultEntry> FaultEntries(const BenchRecord& record) {
    std::vector<std::vector<const RecordedLine*>> byWire(kLines);
    std::vector<FaultEntry> entries;
    for (const RecordedLine& test : record.lines) {
        if (!IsGood(test) && test.line >= 0 && test.line < kLines) {
            byWire[test.line].push_back(&test);
        }
    }
    for (const auto& tests : byWire) {
        if (tests.empty()) {
            continue;
        }
        const RecordedLine& first = *tests.front();
        const bool alike = std::all_of(tests.begin(), tests.end(), [&first](const RecordedLine* t) {
            return t->verdict == first.verdict && Reading(*t) == Reading(first);
        });
        for (const RecordedLine* test : tests) {
            // Where tests are alike the first one's detail stands for them all.
            const std::string detail = test->detail.empty() ? Reading(*test) : test->detail;
            // The wire's first test has always pushed an entry by now, so entries.back() belongs
            // to this wire: two like tests give one entry named "1B.1, 2B.1".
            if (alike && test != tests.front()) {
                entries.back().names += ", " + PrintableText(test->name);
                continue;
            }
            entries.push_back(
                {PrintableText(test->name), PrintableText(test->verdict), PrintableText(detail)});
        }
    }
    return entries;
}

// Writes as many entries as fit above `bottom` and then says how many are left, so the report
// stays on one page.
void DrawFaults(Pen& pen, const BenchRecord& record, double top, double bottom) {
    pen.Colour(kInk);
    pen.Font(10.5, true);
    pen.Text(kLeft, top + 12, "Line tests at fault");
    pen.Font(7.5);
    pen.Colour(kMuted);
    pen.Text(kLeft + 104, top + 12,
             "A line test is named after its driving end: 1A.5 is driven at 1A.5 and read at "
             "2A.5.");
    double y = top + 27;
    const std::vector<FaultEntry> entries = FaultEntries(record);
    pen.Colour(kInk);
    pen.Font(8);
    if (record.lines.empty()) {
        pen.Text(kLeft, y, "None: the run ended before any line was judged.");
        return;
    }
    // Comes after the check for no tests at all, because both cases have no entries but mean
    // different things.
    if (entries.empty()) {
        pen.Text(kLeft, y, "None: every line test read what was driven.");
        return;
    }
    const double verdictX = kLeft + 48, detailX = kLeft + 104, leading = 9;
    for (size_t i = 0; i < entries.size(); ++i) {
        const FaultEntry& entry = entries[i];
        // The details are drawn in this font, so it has to be in force while they are wrapped; the
        // entry before leaves it so, but the heading's size is 8.
        pen.Font(7.3);
        const std::vector<std::string> lines = pen.Wrapped(entry.detail, kRight - detailX);
        // On the page as laid out, entries start at y = 726 and one of a single line takes 10.5
        // points, with the limit near 791.9. Seven such entries fit, the last at 789; of eight,
        // six are shown and the line at 789 says "and 2 more".
        const bool last = i + 1 == entries.size();
        // Room for this one and, unless it is the last, for the line that says what is left.
        if (y + leading * static_cast<double>(lines.size() - 1) + (last ? 0 : leading) > bottom) {
            pen.Colour(kMuted);
            pen.Text(kLeft, y,
                     "and " + std::to_string(entries.size() - i) +
                         " more: dio-loopback-diagnose --show " + PrintableText(record.id) +
                         " gives them all");
            return;
        }
        pen.Colour(kRed);
        pen.Font(7.3, true);
        pen.Text(kLeft, y, pen.Fitted(entry.names, verdictX - kLeft - 3));
        pen.Colour(kInk);
        pen.Text(verdictX, y, pen.Fitted(entry.verdict, detailX - verdictX - 3));
        // Back from bold to the regular font used for the wrapping above.
        pen.Font(7.3);
        for (const std::string& text : lines) {
            pen.Text(detailX, y, text);
            y += leading;
        }
        y += 1.5;
    }
}

void DrawFooter(Pen& pen, const BenchRecord& record) {
    // The rule above the footer lies 10 points below the lowest height DrawPage allows the faults.
    const double y = kPageHeight - 30;
    pen.Colour(kRule);
    pen.Line(kLeft, y - 10, kRight, y - 10);
    pen.Stroke(0.5);
    pen.Colour(kMuted);
    pen.Font(7);
    pen.Text(kLeft, y, "Record " + OrDash(record.id));
    pen.Text(kRight, y,
             "Started " + UtcTime(record.started, "%Y-%m-%d %H:%M:%S UTC") + "  " + kDash +
                 "  page 1 of 1",
             Align::Right);
}

void DrawPage(cairo_t* cr, const BenchRecord& record) {
    Pen pen(cr);
    // The page must be painted first: an RGB24 image starts out black, and PDF and SVG pages have
    // no background of their own.
    pen.Colour(kWhite);
    Ca().cairo_paint(cr);
    // Made once and shared, so that the verdict's count and the drawing agree on which wires are
    // faulty.
    const CablePicture picture = PictureOf(record);
    DrawHeading(pen, record);
    DrawVerdict(pen, record, picture);
    // These heights do not depend on the record: the particulars end at 301, the cable at 651 and
    // the legend at 699, and what is left goes to the faults.
    const double particulars = DrawParticulars(pen, record);
    const double cable = DrawCable(pen, record, picture, particulars + 26);
    const double legend = DrawLegend(pen, cable + 4);
    DrawFaults(pen, record, legend, kPageHeight - 50);
    DrawFooter(pen, record);
}

// ---- Surfaces -----------------------------------------------------------------------------

cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
    // cairo hands over the output piece by piece, and `closure` is the string that gathers it. The
    // string must live until the surface is finished or destroyed, since either may still write.
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Releases the one reference that cairo's create functions give their caller.
struct SurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { Ca().cairo_surface_destroy(surface); }
};
struct ContextDeleter {
    void operator()(cairo_t* cr) const { Ca().cairo_destroy(cr); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

// cairo keeps the first error in the surface or context and ignores the drawing calls that follow,
// so one check after many calls is enough.
std::optional<Failure> CairoFailure(cairo_status_t status) {
    if (status == CAIRO_STATUS_SUCCESS) {
        return std::nullopt;
    }
    return Failure{std::string("the page could not be drawn: ") +
                   Ca().cairo_status_to_string(status)};
}

// The cable and card serials are left out when blank, rather than shown as a dash as on the page.
std::string PdfTitle(const BenchRecord& record) {
    std::string title = "Loop-back cable test: " + PrintableText(record.result);
    if (!record.cable.empty()) {
        title += ", cable " + PrintableText(record.cable);
    }
    if (!record.serial.empty()) {
        title += ", card " + PrintableText(record.serial);
    }
    return title;
}

// Writes the bytes to a file of its own beside `path` and renames it over `path`.
std::optional<Failure> ReplaceFile(const std::string& path, const std::string& bytes) {
    const std::filesystem::path target(path);
    // The temporary file must be in the target's own folder: a rename replaces the old file in one
    // step only within a file system. A bare file name has no parent path, so the current folder
    // is named.
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const std::string shown = ShownSetting(path);
    const std::string name = target.filename().string();
    std::random_device random;
    std::string temporary;
    int fd = -1;
    // A name already taken leads to another try with a new random number; any other error ends the
    // search at once. For "report.pdf" a name looks like ".report.pdf.123456789.part".
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::string leaf = ".";
        leaf.append(name).append(".").append(std::to_string(random() % 1000000000u));
        temporary = (folder / leaf.append(".part")).string();
        // Created anew, never through a link; its mode is the user's as for any new file.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            // Kept before the message is built, since building it may change errno.
            const int error = errno;
            return Failure{"cannot write the report page " + shown + ": " + std::strerror(error),
                           error};
        }
    }
    if (fd < 0) {
        return Failure{"cannot write the report page " + shown + ": no free name for it", EEXIST};
    }
    int error = 0;
    size_t written = 0;
    // write() may take only part of the bytes, so the rest is offered again from `written`. An
    // interrupted call changes nothing here and is simply repeated.
    while (written < bytes.size() && error == 0) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno != EINTR) {
            error = errno;
        } else if (n > 0) {
            written += static_cast<size_t>(n);
        }
    }
    // Some file systems report a failed write only on close, so its result counts as well, unless
    // an earlier error already gives the reason.
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    // The rename happens only after every byte was written and the file closed, so `path` holds
    // either the old page or the complete new one.
    if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    // Whichever step failed, the temporary file is removed and whatever was at `path` stays.
    if (error != 0) {
        ::unlink(temporary.c_str());
        return Failure{"cannot write the report page " + shown + ": " + std::strerror(error),
                       error};
    }
    return std::nullopt;
}

}  // namespace

// Upper and lower case are alike, so "Report.PDF" is accepted. A file named just ".pdf" has no
// extension by the library's rules and is refused.
Result<PageFormat> PageFormatOf(std::string_view path) {
    const std::string extension = LowerCase(std::filesystem::path(path).extension().string());
    if (extension == ".pdf") {
        return PageFormat::Pdf;
    }
    if (extension == ".svg") {
        return PageFormat::Svg;
    }
    if (extension == ".png") {
        return PageFormat::Png;
    }
    return Failure{"--report writes a .pdf, .svg or .png file, by its name's extension, not \"" +
                   ShownSetting(path) + "\""};
}

// No two kinds share a stroke: where the width is the same, as with open, intermittent and
// unexplained at 1.6, the dashes differ. Without a default case, compilers can warn when a new
// kind is not handled.
WireStroke StrokeOf(WireKind kind) {
    switch (kind) {
        case WireKind::Good:
            return {0.75, {}, false};
        case WireKind::Open:
            return {1.6, {}, true};
        case WireKind::Shorted:
            return {1.7, {}, true};
        case WireKind::Crossed:
            return {1.8, {}, true};
        case WireKind::StuckLow:
            return {1.9, {}, true};
        case WireKind::StuckHigh:
            return {2.0, {}, true};
        case WireKind::Intermittent:
            return {1.6, {4.5, 2.2}, true};
        case WireKind::Unexplained:
            return {1.6, {0.1, 2.8}, true};
    }
    return {};
}

CablePicture PictureOf(const BenchRecord& record) {
    CablePicture picture;
    // Sized even for a record without tests, so callers may index by any line.
    picture.findings.assign(kLines, std::string());
    if (record.lines.empty()) {
        return picture;
    }
    // Tests whose line is out of range are left out here and in the loop below, since both index
    // by it.
    std::vector<std::vector<const RecordedLine*>> tests(kLines);
    for (const RecordedLine& test : record.lines) {
        if (test.line >= 0 && test.line < kLines) {
            tests[test.line].push_back(&test);
        }
    }
    // Crossings: a line that reads what line p drives is joined to p at the driving end.
    std::set<std::pair<int, int>> crossings;
    // At first every line is a group of its own; each short found joins two groups.
    std::vector<int> parent(kLines);
    std::iota(parent.begin(), parent.end(), 0);
    std::vector<bool> crossed(kLines, false), shorted(kLines, false);
    for (const RecordedLine& test : record.lines) {
        if (test.line < 0 || test.line >= kLines) {
            continue;
        }
        for (const std::string& name : test.partners) {
            const int partner = LineOfName(name);
            if (partner < 0) {
                continue;
            }
            if (test.verdict == "crossed") {
                crossed[test.line] = true;
                // A pair is the line at channel 1, then the line at channel 2. If A.0 and A.1 are
                // swapped, the tests give (1, 0) and (0, 1) in one direction and the same pairs in
                // the other, and the set keeps each once.
                crossings.insert(test.direction == 2 ? std::pair{test.line, partner}
                                                     : std::pair{partner, test.line});
            } else if (test.verdict == "shorted") {
                // Both ends are marked, so a partner is drawn as shorted even when its own tests
                // do not say so.
                shorted[test.line] = shorted[partner] = true;
                // Shorts chain: 5 with 6 and 6 with 7 make one group of 5, 6 and 7, drawn as one
                // bridge.
                parent[FindRoot(parent, test.line)] = FindRoot(parent, partner);
            }
        }
    }
    std::map<int, std::vector<int>> shorts;
    for (int line = 0; line < kLines; ++line) {
        // Walking the lines upwards leaves each group in ascending order. Crossed lines are left
        // out, as they have no straight wire for a bridge to meet.
        if (shorted[line] && !crossed[line]) {
            shorts[FindRoot(parent, line)].push_back(line);
        }
    }
    for (auto& [root, lines] : shorts) {
        // Leaving out crossed lines may reduce a group to a single line, which has nothing to be
        // bridged to.
        if (lines.size() > 1) {
            picture.bridges.push_back(lines);
        }
    }
    // Orders the bridges by their lowest line. The map had them by root, which depends on how the
    // groups were joined, and the order decides the column each is drawn in.
    std::sort(picture.bridges.begin(), picture.bridges.end());
    for (int line = 0; line < kLines; ++line) {
        const bool judged = !tests[line].empty();
        const bool good = judged && std::all_of(tests[line].begin(), tests[line].end(),
                                                [](const RecordedLine* t) { return IsGood(*t); });
        if (judged && !good) {
            // Set before the crossed wires are skipped, so they get their finding too.
            picture.findings[line] = Finding(tests[line]);
        }
        if (crossed[line]) {
            continue;  // drawn among the crossings
        }
        if (!judged) {
            continue;  // no line test of it in the record: no wire to show
        }
        const WireKind kind = shorted[line] ? WireKind::Shorted : StraightKind(tests[line]);
        picture.wires.push_back({line, line, kind});
    }
    // Added after the straight wires, so the crossings are drawn over them.
    for (const auto& [from, to] : crossings) {
        picture.wires.push_back({from, to, WireKind::Crossed});
    }
    return picture;
}

Result<std::string> RenderReportPage(const BenchRecord& record, PageFormat format) {
    // Must come first: Ca(), and with it every drawing call and both deleters, relies on cairo
    // having been loaded.
    if (const Result<CairoCalls>& cairo = Cairo(); !cairo.ok()) {
        return cairo.failure;
    }
    // Declared before the surface and so destroyed after it: on an early return the surface may
    // still write to this string as it is destroyed.
    std::string bytes;
    Surface surface;
    // Pixels per point, 150 / 72 or about 2.08; only the PNG uses it.
    const double scale = kPngDotsPerInch / 72.0;
    switch (format) {
        case PageFormat::Pdf:
            surface.reset(
                Ca().cairo_pdf_surface_create_for_stream(Append, &bytes, kPageWidth, kPageHeight));
            Ca().cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE,
                                                PdfTitle(record).c_str());
            Ca().cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_AUTHOR,
                                                PrintableText(record.user).c_str());
            Ca().cairo_pdf_surface_set_metadata(
                surface.get(), CAIRO_PDF_METADATA_CREATOR,
                ("dio-loopback-diagnose " + PrintableText(record.version)).c_str());
            // The run's own time, so that the page of a record is the same whenever it is drawn.
            Ca().cairo_pdf_surface_set_metadata(
                surface.get(), CAIRO_PDF_METADATA_CREATE_DATE,
                UtcTime(record.started, "%Y-%m-%dT%H:%M:%SZ").c_str());
            break;
        case PageFormat::Svg:
            surface.reset(
                Ca().cairo_svg_surface_create_for_stream(Append, &bytes, kPageWidth, kPageHeight));
            break;
        case PageFormat::Png:
            // 595.28 by 841.89 points become 1240 by 1754 pixels.
            surface.reset(Ca().cairo_image_surface_create(
                CAIRO_FORMAT_RGB24, static_cast<int>(std::lround(kPageWidth * scale)),
                static_cast<int>(std::lround(kPageHeight * scale))));
            break;
    }
    // cairo returns a surface in an error state rather than null, so one check here covers all
    // three formats and the metadata.
    if (std::optional<Failure> failed = CairoFailure(Ca().cairo_surface_status(surface.get()))) {
        return *failed;
    }
    {
        // The block ends the context's life before the surface is written out and finished.
        Context cr(Ca().cairo_create(surface.get()));
        if (format == PageFormat::Png) {
            // Lets the drawing code work in points whatever the format.
            Ca().cairo_scale(cr.get(), scale, scale);
        }
        DrawPage(cr.get(), record);
        Ca().cairo_show_page(cr.get());
        if (std::optional<Failure> failed = CairoFailure(Ca().cairo_status(cr.get()))) {
            return *failed;
        }
    }
    if (format == PageFormat::Png) {
        // An image surface has no stream of its own, so its pixels are encoded only now, when the
        // drawing is done.
        if (std::optional<Failure> failed = CairoFailure(
                Ca().cairo_surface_write_to_png_stream(surface.get(), Append, &bytes))) {
            return *failed;
        }
    }
    // PDF and SVG write their closing parts at this point, so the bytes are not complete before
    // it; the check that follows catches an error in those last writes.
    Ca().cairo_surface_finish(surface.get());
    if (std::optional<Failure> failed = CairoFailure(Ca().cairo_surface_status(surface.get()))) {
        return *failed;
    }
    return bytes;
}

// The name is checked first, then the page is drawn in full, and only then is a file created, so a
// wrong extension or a failed drawing leaves an existing report as it was.
std::optional<Failure> WriteReportPage(const BenchRecord& record, const std::string& path) {
    Result<PageFormat> format = PageFormatOf(path);
    if (!format.ok()) {
        return format.failure;
    }
    Result<std::string> page = RenderReportPage(record, *format.value);
    if (!page.ok()) {
        return page.failure;
    }
    return ReplaceFile(path, *page.value);
}
