/*
 * Start-up opens the card once, derives one of three outcomes from its two flags and turns that
 * outcome into the status line's text.
 */
#include "test/test_state.h"

std::string_view StartUpStatusText(StartUpOutcome outcome) {
    switch (outcome) {
        case StartUpOutcome::PortNotOpened:
            return "Can't find the port~";
        case StartUpOutcome::AddressError:
            return "Get card address Error";
        case StartUpOutcome::AddressOk:
            break;
    }
    return "Get card address OK !!";
}

StartUpResult StartUp() {
    // Begins as PortNotOpened, so a failed open needs no branch and leaves CardBase at 0.
    StartUpResult result{TestState{}, StartUpOutcome::PortNotOpened, {}, OpenCard()};
    if (result.card.portsOpen) {
        result.outcome =
            result.card.cardFound ? StartUpOutcome::AddressOk : StartUpOutcome::AddressError;
        // Runs for AddressError too: the base is taken as reported.
        result.state.CardBase = result.card.facts.base;
    }
    result.statusText = StartUpStatusText(result.outcome);
    // The rest of the state starts at its defaults: channel 1 driving, armed, bit 0, no bits.
    return result;
}

void ClearManualBits(TestState& state) {
    state.Ch1Bit.fill(false);
    state.Ch2Bit.fill(false);
}
