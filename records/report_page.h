// The report page of one bench record, for a card's folder or to print on A4: the verdict, who
// tested which card and cable where and when, and a picture of the cable's 48 lines with each
// faulty wire drawn as its fault. Drawn from the record alone, so that a record read back from
// the history draws the same page as the run that made it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "card/result.h"
#include "records/bench_record.h"

enum class PageFormat { Pdf, Svg, Png };

// The format a report file's name asks for by its extension: .pdf, .svg or .png, in any case.
// Any other name is refused, with the reason.
Result<PageFormat> PageFormatOf(std::string_view path);

// How a wire is drawn. A line that reads high both ways is drawn open (from the connector an
// open wire and a line stuck high look alike; the open wire is the cable's fault); one that
// reads high or low one way only conducts, and is drawn tied to the level it reads.
enum class WireKind {
    Good,
    Open,
    Shorted,
    Crossed,
    StuckLow,
    StuckHigh,
    Intermittent,
    Unexplained
};

inline constexpr WireKind kWireKinds[] = {
    WireKind::Good,     WireKind::Open,      WireKind::Shorted,      WireKind::Crossed,
    WireKind::StuckLow, WireKind::StuckHigh, WireKind::Intermittent, WireKind::Unexplained,
};

// The stroke of each kind of wire, each kind's own (width and dashes), so that line style tells
// the fault on a page printed in black and white; a faulty wire is also red.
struct WireStroke {
    double width = 1;
    std::vector<double> dashes;  // on, off, ... in points; empty for a solid line
    bool red = false;
};
WireStroke StrokeOf(WireKind kind);

// One wire as drawn: from line `from` of channel 1 to line `to` of channel 2, which differ only
// for a crossing.
struct DrawnWire {
    int from = 0;
    int to = 0;
    WireKind kind = WireKind::Good;
    bool operator==(const DrawnWire&) const = default;
};

// What the picture shows of the record's line tests. Without any line test (the run ended
// before a line was judged) it has no wires.
struct CablePicture {
    std::vector<DrawnWire> wires;
    std::vector<std::vector<int>> bridges;  // the lines of each short, ascending
    // Per line 0 to 23, what is written beside its wire: empty for a good wire.
    std::vector<std::string> findings;
};
CablePicture PictureOf(const BenchRecord& record);

// The page in `format`, as the file's bytes.
Result<std::string> RenderReportPage(const BenchRecord& record, PageFormat format);

// Writes the page to `path` in the format its extension names. The file is written beside its
// final name and then renamed into place, so that a reader never sees half a page and a failed
// write leaves any earlier file as it was; a link at `path` is replaced, never followed.
std::optional<Failure> WriteReportPage(const BenchRecord& record, const std::string& path);
