// The channel operations over the card's register map: both chips' direction set-up and 24-bit
// words over ports A, B, C; and the name of a line.
#include "card/card_io.h"

void SetDirection(int32_t cardBase, bool ch1Output) {
    int32_t driving = ChannelOffset(DrivingChannel(ch1Output));
    int32_t reading = ChannelOffset(OtherChannel(DrivingChannel(ch1Output)));
    outportb(cardBase + driving + kControlOffset, CW_ALL_OUTPUT);
    outportb(cardBase + reading + kControlOffset, CW_ALL_INPUT);
}

// The top eight bits of the word are dropped. 0x123456 puts 0x56 on port A, 0x34 on B and 0x12 on
// C.
void WriteChannelWord(int32_t cardBase, Channel channel, uint32_t word) {
    int32_t first = cardBase + ChannelOffset(channel);
    outportb(first + kPortAOffset, static_cast<uint8_t>(word & 0xFF));
    outportb(first + kPortBOffset, static_cast<uint8_t>((word >> 8) & 0xFF));
    outportb(first + kPortCOffset, static_cast<uint8_t>((word >> 16) & 0xFF));
}

void SetAllInputs(int32_t cardBase) {
    outportb(cardBase + kChannel1Offset + kControlOffset, CW_ALL_INPUT);
    outportb(cardBase + kChannel2Offset + kControlOffset, CW_ALL_INPUT);
}

int32_t ReadChannelWord(int32_t cardBase, Channel channel) {
    int32_t first = cardBase + ChannelOffset(channel);
    // Separate statements fix the order of the reads, which a single expression would leave to the
    // compiler. Each byte is widened to 32 bits before it is shifted, so the result runs from 0 to
    // 0xFFFFFF and is never negative.
    int32_t a = inportb(first + kPortAOffset);
    int32_t b = inportb(first + kPortBOffset);
    int32_t c = inportb(first + kPortCOffset);
    return a | (b << 8) | (c << 16);
}

std::string LineName(Channel channel, int line) {
    std::string name = std::to_string(ChannelNumber(channel));
    name += PortLetter(line);
    name += '.';
    name += std::to_string(BitInPort(line));
    return name;
}

std::string WirePinName(int line) {
    // The letter is made a string first, because a char plus a literal would be pointer
    // arithmetic.
    return std::string(1, PortLetter(line)) + "." + std::to_string(BitInPort(line));
}
