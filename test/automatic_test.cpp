#include "test/automatic_test.h"

bool StartOrStop(TestState& state) {
    bool running = state.StartArmed;
    state.StartArmed = !state.StartArmed;
    return running;
}

AutomaticStepResult AutomaticStep(TestState& state, int speedMs) {
    const bool ch1Output = state.Ch1Output;
    const Channel driving = DrivingChannel(ch1Output);
    // Both chips are programmed at every step, so a chip reset by a glitch is caught at once.
    SetDirection(state.CardBase, ch1Output);
    const uint32_t written = uint32_t{1} << state.WalkPos;
    WriteChannelWord(state.CardBase, driving, written);
    const int32_t read = ReadChannelWord(state.CardBase, OtherChannel(driving));
    ++state.WalkPos;
    if (state.WalkPos == kChannelLines) {
        state.Ch1Output = !ch1Output;
        state.WalkPos = 0;
    }
    return {ch1Output, written, read, speedMs};
}
