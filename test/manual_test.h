// The manual bit test and the choice of its driving channel: the user sets and clears the
// driving channel's lines one by one; every click writes the whole word and reads the other
// channel back.
#pragma once

#include <optional>

#include "test/test_state.h"

struct ManualClickResult {
    bool bitSet;       // the clicked bit's new level
    uint32_t written;  // the driving channel's whole word
    int32_t read;      // the reading channel's whole word
};

// A click on bit `index` of `channel`'s label row. Only the driving channel's labels act: for the
// reading channel nothing changes and no port is touched (the result is empty).
std::optional<ManualClickResult> ManualClick(TestState& state, Channel channel, int index);

// Entering manual mode: stops the automatic test (armed again, bit back to 0), programs the chips
// for the current direction and clears every manual bit.
void EnterManualMode(TestState& state);

// Choosing the driving channel of the manual test: sets the direction, programs both chips for it
// and clears every manual bit.
void ChooseDrivingChannel(TestState& state, bool ch1Output);

// The 24 manual bits of a channel as a channel word.
uint32_t ManualWord(const std::array<bool, kChannelLines>& bits);
