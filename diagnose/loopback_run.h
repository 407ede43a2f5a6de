// Running the diagnosis patterns through the card, by the channel operations alone.
#pragma once

#include <cstdint>
#include <vector>

#include "card/card_io.h"
#include "diagnose/loopback_analysis.h"

// What the driving chip is given to show that it is there; the last leaves its outputs at 0.
inline constexpr uint32_t kAnswerPatterns[] = {0x555555, 0xAAAAAA, 0x000000};

struct PortMiss {
    int32_t offset = 0;  // from the card's base
    uint8_t written = 0;
    uint8_t read = 0;
};

struct CardAnswer {
    Channel driving = Channel::One;
    std::vector<PortMiss> misses;  // per port, the first pattern it did not read back
    bool stopped = false;          // a stop signal came first (see diagnose/stop_signals.h)
    bool answers() const { return misses.empty() && !stopped; }
};

// Whether a card answers at `cardBase` as the chip of `driving`: set to drive, it is given each
// of kAnswerPatterns on its three ports and read back from the same ports. An 8255's output port
// reads back its latch; an empty address floats (reads 0xff) whatever was written. Makes
// 2 + 6 * 3 port accesses. A stop signal ends it after the pattern in hand, with a word of zeros
// on the driving channel.
CardAnswer CheckCardAnswers(int32_t cardBase, Channel driving);

// For each driving channel in turn: SetDirection for it, then `rounds` rounds of `patterns`,
// each pattern written on the driving channel and the other channel read back. Ends with a word
// of zeros on the last driving channel, so that the card is not left driving the fixture.
// Makes 2 + 6 * rounds * patterns.size() port accesses per direction, and 3 more at the end.
// A stop signal ends the run after the pattern in hand, with the word of zeros on the channel
// driving then; what was read so far is returned.
std::vector<DirectionReads> RunLoopbackPatterns(int32_t cardBase,
                                                const std::vector<Channel>& drivingChannels,
                                                const std::vector<uint32_t>& patterns, int rounds);
