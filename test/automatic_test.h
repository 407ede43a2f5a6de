// The automatic walking-bit test: a single 1 walks across the driving channel, one line per
// timer tick, while the other channel is read back; after 24 steps the direction swaps.
#pragma once

#include "test/test_state.h"

// The start button: returns true when the test now runs (the timer is to be enabled). Position
// and direction are left alone, so a stopped test resumes where it stopped.
bool StartOrStop(TestState& state);

struct AutomaticStepResult {
    bool ch1Output;    // the direction of this step
    uint32_t written;  // the walking bit written to the driving channel
    int32_t read;      // the word read back from the other channel
    int intervalMs;    // the wait before the next step
};

// One tick: programs both chips for the current direction, writes 2^WalkPos to the driving
// channel, reads the other one back, then advances the bit; after bit 23 the direction swaps.
AutomaticStepResult AutomaticStep(TestState& state, int speedMs);
