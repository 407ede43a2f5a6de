// Bench records made by hand, as the diagnosis would record them: every line test good but the
// faults given. For the report page's tests and its benchmark.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "card/card_io.h"
#include "records/bench_record.h"

namespace sample {

// One faulty line test: line `line` driven from channel `direction`, its verdict, its
// partner lines (as numbers) and the report's sentence on it.
struct Fault {
    int line;
    int direction;
    std::string verdict;
    std::vector<int> partners = {};
    std::string detail = {};
};

inline std::string Name(int direction, int line) {
    return LineName(direction == 1 ? Channel::One : Channel::Two, line);
}

// A record of a run in `directions` where every line test is good but `faults`.
inline BenchRecord Record(const std::vector<Fault>& faults,
                          const std::vector<int>& directions = {1, 2}) {
    BenchRecord record;
    record.id = "0f8e2c1a-5b7d-4e3f-9a6c-2d1b0e9f8a7c";
    record.started = std::chrono::system_clock::time_point(std::chrono::seconds(1767261600));
    record.duration = std::chrono::milliseconds(412);
    record.bench = "bench-07";
    record.user = "mkrause";
    record.version = "0.1";
    record.card.setting = "comedi:/dev/comedi0";
    record.card.description = "card at 0x300 through Comedi /dev/comedi0 (8255, 8255)";
    record.card.base = 0x300;
    record.card.comediNode = "/dev/comedi0";
    record.card.comediDriver = "8255";
    record.card.comediBoard = "8255";
    record.serial = "DIO48-2231-0042";
    record.cable = "LBC-50-118734";
    record.directions = directions;
    record.repeat = 1;
    record.portAccesses = 431;
    for (int direction : directions) {
        for (int line = 0; line < kChannelLines; ++line) {
            RecordedLine test;
            test.name = Name(direction, line);
            test.line = line;
            test.direction = direction;
            test.verdict = "good";
            for (const Fault& fault : faults) {
                if (fault.line == line && fault.direction == direction) {
                    test.verdict = fault.verdict;
                    for (int partner : fault.partners) {
                        test.partners.push_back(Name(direction, partner));
                    }
                    test.detail = fault.detail.empty() ? fault.verdict : fault.detail;
                }
            }
            record.lines.push_back(test);
        }
    }
    const bool pass = faults.empty();
    record.outcome = pass ? RunOutcome::Pass : RunOutcome::Fail;
    record.result = pass ? "PASS" : "FAIL";
    record.exitStatus = pass ? 0 : 1;
    record.report = "{\"result\": \"" + record.result + "\"}";
    return record;
}

// The same fault seen from both ends.
inline std::vector<Fault> BothWays(const Fault& fault) {
    Fault other = fault;
    other.direction = fault.direction == 1 ? 2 : 1;
    return {fault, other};
}

// A cable with one fault of most kinds: an open wire, a two-wire short, a swap, a line stuck
// low and one that reads differently between rounds.
inline BenchRecord BadCable() {
    std::vector<Fault> faults;
    for (const auto& part :
         {BothWays({5,
                    1,
                    "reads-high",
                    {},
                    "always reads 1: an open wire against the pull-ups, or a line stuck high "
                    "(from the connector these look alike)"}),
          BothWays({9, 1, "shorted", {10}, "shorted to 10: reads the AND of their levels"}),
          BothWays({10, 1, "shorted", {9}, "shorted to 9: reads the AND of their levels"}),
          BothWays({14, 1, "crossed", {15}, "reads what 15 drives: the cable crosses them"}),
          BothWays({15, 1, "crossed", {14}, "reads what 14 drives: the cable crosses them"}),
          BothWays({19,
                    1,
                    "reads-low",
                    {},
                    "always reads 0, whatever is driven: a line stuck low or a short to ground"}),
          std::vector<Fault>{{22,
                              1,
                              "intermittent",
                              {},
                              "reads differ between rounds: written 0x400000: read 1 in rounds "
                              "1, 2, read 0 in round 3"}}}) {
        faults.insert(faults.end(), part.begin(), part.end());
    }
    BenchRecord record = Record(faults);
    record.repeat = 3;
    record.note = "returned by line 3; connector shell cracked";
    return record;
}

}  // namespace sample
