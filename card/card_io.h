// The one door to the card: the port library's four operations and the card's register map.
//
// The port library keeps the vendor library's shape: OpenKivPort and GetDevicePortAddress answer
// with plain zero/nonzero flags, inportb and outportb move one byte. Everything above it reaches
// the hardware only through the channel operations below (SetDirection, WriteChannelWord,
// ReadChannelWord and SetAllInputs).
#pragma once

#include <cstdint>
#include <string>

#include "card/card_facts.h"
#include "card/i8255.h"

// ---- Port library ---------------------------------------------------------------------------

// Nonzero when port access is open. Called once, first, at start-up.
int16_t OpenKivPort();

// Nonzero when the card was found; `base` then holds its base I/O address. `device` is the
// vendor's device selector (always kCardDeviceSelector here).
int16_t GetDevicePortAddress(int32_t device, int32_t& base);

// One byte from / to an I/O port. Only the card's eight ports are ever reached; any other port
// reads 0 and takes no write.
uint8_t inportb(int32_t port);
void outportb(int32_t port, uint8_t value);

inline constexpr int32_t kCardDeviceSelector = 2;

// Opening the card as start-up and the diagnosis both do it: OpenKivPort, then (only when it
// opened) GetDevicePortAddress, with the port library's word on the outcome and the facts of the
// card it found.
struct CardOpening {
    bool portsOpen = false;
    bool cardFound = false;
    std::string message;  // why it failed, or which card was found and how it is reached
    CardFacts facts;      // the card found (its base is facts.base); left empty unless found
};
CardOpening OpenCard();

// ---- Register map ---------------------------------------------------------------------------

// Offsets from the card's base. Each chip has ports A, B, C and a control register.
inline constexpr int32_t kCardPortCount = 8;
// Whether the ports `first` to `last` take any of the eight ports of a card at `base`: the one
// rule for a driver's range, another card and an attach line alike.
inline constexpr bool TouchesCard(uint32_t first, uint32_t last, uint32_t base) {
    return first <= base + static_cast<uint32_t>(kCardPortCount) - 1u && base <= last;
}
inline constexpr int32_t kChannel1Offset = 0;
inline constexpr int32_t kChannel2Offset = 4;
// Within a chip, a register's offset is its number on the chip's address lines.
inline constexpr int32_t kPortAOffset = i8255::kPortA;
inline constexpr int32_t kPortBOffset = i8255::kPortB;
inline constexpr int32_t kPortCOffset = i8255::kPortC;
inline constexpr int32_t kControlOffset = i8255::kControl;

inline constexpr int kChannelLines = 24;
inline constexpr uint32_t kChannelWordMask = 0xFFFFFF;

enum class Channel { One, Two };

inline constexpr int32_t ChannelOffset(Channel channel) {
    return channel == Channel::One ? kChannel1Offset : kChannel2Offset;
}
inline constexpr Channel OtherChannel(Channel channel) {
    return channel == Channel::One ? Channel::Two : Channel::One;
}
inline constexpr Channel DrivingChannel(bool ch1Output) {
    return ch1Output ? Channel::One : Channel::Two;
}

// Naming a line on the connector: the port by bit range (A 0-7, B 8-15, C 16-23), the bit
// within the port, and the channel's number.
inline constexpr char PortLetter(int line) {
    return static_cast<char>('A' + line / 8);
}
inline constexpr int BitInPort(int line) {
    return line % 8;
}
inline constexpr int ChannelNumber(Channel channel) {
    return channel == Channel::One ? 1 : 2;
}
// "1A.5": line `line` of `channel` as the window and the diagnosis name it.
std::string LineName(Channel channel, int line);
// "A.5": the port and bit of a line, on either end of the cable: the wire's name.
std::string WirePinName(int line);

// Mode 0 everywhere; every port an output, or every port an input.
inline constexpr uint8_t CW_ALL_OUTPUT = i8255::kModeSet;
inline constexpr uint8_t CW_ALL_INPUT = i8255::kModeSet | i8255::kPortAInput |
                                        i8255::kPortCUpperInput | i8255::kPortBInput |
                                        i8255::kPortCLowerInput;
static_assert(CW_ALL_OUTPUT == 0x80 && CW_ALL_INPUT == 0x9B);

// ---- Channel operations ---------------------------------------------------------------------

// Programs both chips for one direction of the loop-back, the driving chip first. Always writes
// both control words, whatever mode the chips are in.
void SetDirection(int32_t cardBase, bool ch1Output);

// Writes the word's bytes to the channel's ports A, B, C, in that order.
void WriteChannelWord(int32_t cardBase, Channel channel, uint32_t word);

// Reads the channel's ports A, B, C, in that order, and joins them: A | B << 8 | C << 16.
int32_t ReadChannelWord(int32_t cardBase, Channel channel);

// Sets every port of both chips as an input, channel 1 first, so that neither drives the cable:
// how a cable bench leaves the card while one cable is unplugged and the next plugged in.
void SetAllInputs(int32_t cardBase);
