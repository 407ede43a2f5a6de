#include "diagnose/loopback_run.h"

std::vector<DirectionReads> RunLoopbackPatterns(int32_t cardBase,
                                                const std::vector<Channel>& drivingChannels,
                                                const std::vector<uint32_t>& patterns, int rounds) {
    std::vector<DirectionReads> all;
    for (Channel driving : drivingChannels) {
        DirectionReads reads;
        reads.driving = driving;
        SetDirection(cardBase, driving == Channel::One);
        for (int round = 0; round < rounds; ++round) {
            PatternRound run;
            run.reserve(patterns.size());
            for (uint32_t word : patterns) {
                WriteChannelWord(cardBase, driving, word);
                int32_t read = ReadChannelWord(cardBase, OtherChannel(driving));
                run.push_back({word, static_cast<uint32_t>(read) & kChannelWordMask});
            }
            reads.rounds.push_back(std::move(run));
        }
        all.push_back(std::move(reads));
    }
    if (!drivingChannels.empty()) {
        WriteChannelWord(cardBase, drivingChannels.back(), 0);
    }
    return all;
}
