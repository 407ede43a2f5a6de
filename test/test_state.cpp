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
    StartUpResult result{TestState{}, StartUpOutcome::PortNotOpened};
    if (OpenKivPort() != 0) {
        int32_t base = 0;
        if (GetDevicePortAddress(kCardDeviceSelector, base) != 0) {
            result.state.CardBase = base;
            result.outcome = StartUpOutcome::AddressOk;
        } else {
            result.outcome = StartUpOutcome::AddressError;
        }
    }
    // The rest of the state starts at its defaults: channel 1 driving, armed, bit 0, no bits.
    return result;
}

void ClearManualBits(TestState& state) {
    state.Ch1Bit.fill(false);
    state.Ch2Bit.fill(false);
}
