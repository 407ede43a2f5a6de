// The test engine's state, held by the window for the whole run, and start-up. The two tests that
// work on it are in test/automatic_test.h and test/manual_test.h. Their operations perform the
// port accesses through the channel operations, in the tests' order, and return what the window
// has to show; nothing here knows a widget.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "card/card_io.h"

struct TestState {
    int32_t CardBase = 0;    // first of the card's eight ports; 0 when it was not obtained
    bool Ch1Output = true;   // true while channel 1 drives and channel 2 is read
    bool StartArmed = true;  // true while the next press of the start button starts the test
    int16_t WalkPos = 0;     // position of the walking bit, 0 to 23
    std::array<bool, kChannelLines> Ch1Bit{};  // output bits chosen by hand, by bit number
    std::array<bool, kChannelLines> Ch2Bit{};
    bool operator==(const TestState&) const = default;
};

// ---- Start-up ---------------------------------------------------------------------------------

enum class StartUpOutcome { PortNotOpened, AddressError, AddressOk };

// The status line's text for each outcome.
std::string_view StartUpStatusText(StartUpOutcome outcome);

struct StartUpResult {
    TestState state;
    StartUpOutcome outcome;
    std::string statusText;  // the status line
    // The port library's outcome: its message is the status line's tool tip (why start-up
    // failed, or which card and how it is reached), its facts the card found.
    CardOpening card;
};

// Opens the port library and asks it for the card's address (only when it opened). Writes no
// port: the chips keep their mode until the first direction set-up.
StartUpResult StartUp();

// Clears every manual bit of both channels.
void ClearManualBits(TestState& state);
