// One diagnosis as the bench keeps it: who ran it where and when, which card and cable, and
// what each line test found. A plain value: the local store, the shared store and the report
// page all read and write this one shape, and nothing here touches a file or the card.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// How the run reached its card, as far as the card layer could tell.
struct RecordedCard {
    std::string setting;      // as it named the card: "comedi:/dev/comedi0", "0x300", "sim:open=5"
    std::string description;  // the port library's own words, "simulated card at 0x300"
    bool simulated = false;
    std::optional<int32_t> base;  // the I/O base, where the program knows it
    // Reached through the kernel's Comedi driver.
    std::string comediNode;  // "/dev/comedi0"
    std::string comediDriver;
    std::string comediBoard;
    // A PCI card: its slot and IDs, e.g. "0000:03:00.0", 0x1b36.
    std::string pciSlot;
    std::optional<uint16_t> pciVendor;
    std::optional<uint16_t> pciDevice;
    std::optional<uint16_t> pciSubsystemVendor;
    std::optional<uint16_t> pciSubsystemDevice;
    bool operator==(const RecordedCard&) const = default;
};

// One line test's finding: line `line` (0 to 23) driven from channel `direction` (1 or 2).
struct RecordedLine {
    std::string name;  // "1A.5", the line test as the reports name it
    int line = 0;
    int direction = 1;
    std::string verdict;  // the reports' verdict names: "good", "reads-high", "shorted", ...
    // The partner lines of a short (every other line of it) or of a crossing, as names: "1A.6".
    std::vector<std::string> partners;
    std::string detail;  // the report's sentence on it; empty for a good line
    bool operator==(const RecordedLine&) const = default;
};

// How the run ended, beside its exit status.
enum class RunOutcome {
    Pass,           // every line test good
    Fail,           // faults found
    NoCardAnswers,  // the card did not read back its own ports: no line judged
    CardLost,       // a port access failed during the run
    Stopped,        // a signal ended it between patterns
};

struct BenchRecord {
    std::string id;  // a random UUID, so that copies on two stores never clash
    std::chrono::system_clock::time_point started;  // UTC
    std::chrono::milliseconds duration{0};
    std::string bench;  // the host's name
    std::string user;   // the login that ran it
    std::string version;
    RecordedCard card;
    // What the operator typed: --serial, --cable and --note, stored as typed.
    std::string serial;
    std::string cable;
    std::string note;
    // The run's options.
    std::vector<int> directions;  // driving channels in the order tested, 1 and/or 2
    int repeat = 1;
    RunOutcome outcome = RunOutcome::Pass;
    std::string result;  // the run's own "result": "PASS", "FAIL", or how the run ended
                         // (ResultName in records/record_fields.h)
    int exitStatus = 0;
    std::vector<RecordedLine> lines;  // every line test run, direction by direction
    uint64_t portAccesses = 0;
    std::string report;   // the run's own --json document, unchanged
    std::string printed;  // what the run printed for a person: its report, or why it judged none
    bool operator==(const BenchRecord&) const = default;
};
