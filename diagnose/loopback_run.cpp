/*
 * Writes test words to one channel of the card and reads them back, either from the same ports to
 * see whether a card answers, or from the other channel to see what the cable carries. Both
 * functions set the direction before the first write and look for a stop signal only once a word
 * has been read back. Neither judges a line; the reads are handed on as they came.
 */
#include "diagnose/loopback_run.h"

#include <algorithm>

#include "diagnose/stop_signals.h"

CardAnswer CheckCardAnswers(int32_t cardBase, Channel driving) {
    CardAnswer answer;
    answer.driving = driving;
    SetDirection(cardBase, driving == Channel::One);
    bool missed[3] = {};
    for (uint32_t word : kAnswerPatterns) {
        WriteChannelWord(cardBase, driving, word);
        auto read = static_cast<uint32_t>(ReadChannelWord(cardBase, driving));
        for (int port = 0; port < 3; ++port) {
            auto written = static_cast<uint8_t>(word >> (8 * port));
            auto got = static_cast<uint8_t>(read >> (8 * port));
            // A port's first mismatch alone is kept, so there are three misses at most: a floating
            // port reading 0xff misses 0x55 on the first word, and its 0xff against 0xAA is not
            // added.
            if (written != got && !missed[port]) {
                missed[port] = true;
                answer.misses.push_back({ChannelOffset(driving) + port, written, got});
            }
        }
        if (StopSignal() != 0) {
            WriteChannelWord(cardBase, driving, 0);
            answer.stopped = true;
            return answer;
        }
    }
    // Misses are found in pattern order, so port 2 failing on the first word would stand before
    // port 0 failing on the second; sorting puts them in address order.
    std::sort(answer.misses.begin(), answer.misses.end(),
              [](const PortMiss& a, const PortMiss& b) { return a.offset < b.offset; });
    return answer;
}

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
                if (StopSignal() != 0) {
                    WriteChannelWord(cardBase, driving, 0);
                    // This round may hold fewer reads than there are patterns, and later rounds
                    // and directions are absent.
                    reads.rounds.push_back(std::move(run));
                    all.push_back(std::move(reads));
                    return all;
                }
            }
            reads.rounds.push_back(std::move(run));
        }
        all.push_back(std::move(reads));
    }
    // back() needs a non-empty list; with no direction given, no port has been touched.
    if (!drivingChannels.empty()) {
        WriteChannelWord(cardBase, drivingChannels.back(), 0);
    }
    return all;
}
