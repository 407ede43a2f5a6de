// The port library: the four operations over whatever card access was installed.
//
// An access is performed only when it falls inside the eight ports of the card that
// GetDevicePortAddress returned. Without a card the base is 0, and ports 0 to 7 of a PC belong to
// its DMA controller: nothing may reach them by accident.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "card/card_address.h"
#include "card/card_io.h"
#include "card/port_library.h"
#include "card/port_trace.h"
#include "card/stderr_report.h"

namespace {

struct PortLibraryState {
    CardAccess access;
    PortTrace trace;
    bool addressGiven = false;  // GetDevicePortAddress has returned the card's base
    bool strayReported = false;
    std::string lastMessage;
};

std::unique_ptr<PortLibraryState>& Slot() {
    static std::unique_ptr<PortLibraryState> state;
    return state;
}

PortLibraryState& State() {
    auto& state = Slot();
    if (!state) {
        // Reached when nothing was installed first. Port permission taken now would come after
        // Qt has started threads, and the capability could no longer be dropped everywhere.
        PortSettings settings = ReadPortSettings();
        if (NamesRealCard(settings)) {
            InstallPortLibrary(FailedToOpen(
                "KIVLIB_CARD=" + ShownSetting(*settings.card) +
                ": a real card is reached only when the program prepares it first of all "
                "(PrepareProcessForCard at the top of main)"));
        } else {
            OpenPortLibraryFromSettings(settings);
        }
    }
    return *state;
}

// True when the access may be performed; reports the first refused one.
bool Allowed(PortLibraryState& state, int32_t port, bool write, uint8_t value) {
    const CardAccess& access = state.access;
    if (state.addressGiven && access.backend && port >= access.base &&
        port - access.base < kCardPortCount) {
        return true;
    }
    if (!state.strayReported) {
        state.strayReported = true;
        char text[160];
        if (write) {
            std::snprintf(text, sizeof text,
                          "refused to write 0x%02x to port 0x%03x: it is not one of the card's "
                          "ports (reported once)",
                          value, static_cast<unsigned>(port));
        } else {
            std::snprintf(text, sizeof text,
                          "refused to read port 0x%03x: it is not one of the card's ports "
                          "(reported once)",
                          static_cast<unsigned>(port));
        }
        ReportOnStderr(text);
    }
    return false;
}

}  // namespace

void InstallPortLibrary(CardAccess access, const std::string& tracePath) {
    auto state = std::make_unique<PortLibraryState>();
    state->access = std::move(access);
    Slot() = std::move(state);
    OpenPortTrace(tracePath, RealCardHost());
}

void OpenPortTrace(const std::string& path, const CardHost& host) {
    if (path.empty()) {
        return;
    }
    if (std::string why = State().trace.Open(path, host.calls); !why.empty()) {
        ReportOnStderr("cannot open trace file " + ShownSetting(path) + ": " + why +
                       "; going on without it");
    }
}

void OpenPortLibraryFromSettings(const PortSettings& settings, const CardHost& host) {
    InstallPortLibrary(PrepareCardAccess(settings, host));
    OpenPortTrace(settings.trace.value_or(std::string()), host);
}

void EndOnPortFailure(const std::string& reason) {
    ReportOnStderr("port access failed, ending: " + reason);
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

void ResetPortLibrary() {
    Slot().reset();
}

std::string PortLibraryMessage() {
    return State().lastMessage;
}

bool PortLibraryIsSimulated() {
    return State().access.simulated;
}

int16_t OpenKivPort() {
    PortLibraryState& state = State();
    state.trace.StartClock();
    if (!state.access.portsOpen) {
        state.lastMessage = state.access.message;
        ReportOnStderr(state.lastMessage);
        return 0;
    }
    return 1;
}

int16_t GetDevicePortAddress(int32_t device, int32_t& base) {
    PortLibraryState& state = State();
    const CardAccess& access = state.access;
    state.lastMessage = access.message;
    if (!access.portsOpen || !access.cardFound || device != kCardDeviceSelector) {
        if (device != kCardDeviceSelector) {
            state.lastMessage = "unknown device selector " + std::to_string(device);
        }
        ReportOnStderr(state.lastMessage);
        return 0;
    }
    base = access.base;
    state.addressGiven = true;
    return 1;
}

uint8_t inportb(int32_t port) {
    PortLibraryState& state = State();
    if (!Allowed(state, port, false, 0)) {
        return 0;
    }
    uint8_t value = state.access.backend->In(static_cast<uint16_t>(port));
    state.trace.Record(false, port, value);
    return value;
}

void outportb(int32_t port, uint8_t value) {
    PortLibraryState& state = State();
    if (!Allowed(state, port, true, value)) {
        return;
    }
    state.access.backend->Out(static_cast<uint16_t>(port), value);
    state.trace.Record(true, port, value);
}
