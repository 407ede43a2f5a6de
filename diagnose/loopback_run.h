// Running the diagnosis patterns through the card, by the channel operations alone.
#pragma once

#include <cstdint>
#include <vector>

#include "card/card_io.h"
#include "diagnose/loopback_analysis.h"

// For each driving channel in turn: SetDirection for it, then `rounds` rounds of `patterns`,
// each pattern written on the driving channel and the other channel read back. Ends with a word
// of zeros on the last driving channel, so that the card is not left driving the fixture.
// Makes 2 + 6 * rounds * patterns.size() port accesses per direction, and 3 more at the end.
std::vector<DirectionReads> RunLoopbackPatterns(int32_t cardBase,
                                                const std::vector<Channel>& drivingChannels,
                                                const std::vector<uint32_t>& patterns, int rounds);
