/*
 * Turns a click on one line into a write of the driving channel's whole word and a read of the
 * other channel, relying on an earlier mode or channel choice to have set the direction.
 */
#include "test/manual_test.h"

uint32_t ManualWord(const std::array<bool, kChannelLines>& bits) {
    uint32_t word = 0;
    for (int i = 0; i < kChannelLines; ++i) {
        if (bits[i]) {
            // Entry i becomes bit i: entries 0 and 3 alone give 1 + 8 = 9.
            word |= uint32_t{1} << i;
        }
    }
    return word;
}

std::optional<ManualClickResult> ManualClick(TestState& state, Channel channel, int index) {
    // A refused click changes neither the stored bits nor the card.
    if (channel != DrivingChannel(state.Ch1Output) || index < 0 || index >= kChannelLines) {
        return std::nullopt;
    }
    auto& bits = channel == Channel::One ? state.Ch1Bit : state.Ch2Bit;
    bits[index] = !bits[index];
    // The chips were programmed when the mode or channel was chosen; only the words move here.
    const uint32_t written = ManualWord(bits);
    WriteChannelWord(state.CardBase, channel, written);
    const int32_t read = ReadChannelWord(state.CardBase, OtherChannel(channel));
    return ManualClickResult{bits[index], written, read};
}

void EnterManualMode(TestState& state) {
    // Armed means stopped: the next StartOrStop returns true, and the walk begins again at bit 0.
    state.StartArmed = true;
    state.WalkPos = 0;
    SetDirection(state.CardBase, state.Ch1Output);
    ClearManualBits(state);
}

void ChooseDrivingChannel(TestState& state, bool ch1Output) {
    state.Ch1Output = ch1Output;
    SetDirection(state.CardBase, ch1Output);
    ClearManualBits(state);
}
