// The port library: the four operations over whatever card access was installed.
//
// An access is performed only when it falls inside the eight ports of the card that
// GetDevicePortAddress returned. Without a card the base is 0, and ports 0 to 7 of a PC belong to
// its DMA controller: nothing may reach them by accident.
#include "card/port_library.h"

#include <cstdio>
#include <cstdlib>

#include "card/card_io.h"
#include "card/messages.h"
#include "card/stderr_report.h"

namespace {

// A function-local static is built at first use, so it does not depend on the initialization order
// of other files. It stays null until something is installed.
std::unique_ptr<PortLibrary>& Slot() {
    static std::unique_ptr<PortLibrary> library;
    return library;
}

PortFailureEnd& FailureEnd() {
    static PortFailureEnd end;
    return end;
}

// Callers get a reference without a null check. It dangles once InstallPortLibrary or
// ResetPortLibrary runs, so fetch it again for each operation.
PortLibrary& Installed() {
    auto& library = Slot();
    if (!library) {
        // Nothing was installed: reading the settings now would come after Qt has started
        // threads, so this library opens nothing.
        library = std::make_unique<PortLibrary>(
            FailedToOpen("the port library was not set up: the program prepares the card first "
                         "of all (PrepareProcessForCard at the top of main)"));
    }
    return *library;
}

}  // namespace

void PortLibrary::StartTrace(std::unique_ptr<TraceOutput> output, std::string name) {
    trace_.Start(std::move(output), std::move(name));
}

// The clock restarts even when the opening then fails, so trace times count from the latest call.
int16_t PortLibrary::Open() {
    trace_.StartClock();
    if (!access_.portsOpen()) {
        lastMessage_ = access_.message;
        ReportOnStderr(lastMessage_);
        return 0;
    }
    return 1;
}

// On failure `base` is left untouched. On success the message is the one that came with the card
// access, and only from then on do In and Out let a port through.
int16_t PortLibrary::GetAddress(int32_t device, int32_t& base) {
    lastMessage_ = access_.message;
    if (!access_.cardFound() || device != kCardDeviceSelector) {
        if (device != kCardDeviceSelector) {
            lastMessage_ = "unknown device selector " + std::to_string(device);
        }
        ReportOnStderr(lastMessage_);
        return 0;
    }
    base = access_.facts.base;
    addressGiven_ = true;
    return 1;
}

// Both In and Out pass through here before touching the backend. With a base of 0x300, port 0x307
// gives offset 7, while 0x2ff and 0x308 are refused.
std::optional<int> PortLibrary::CardOffset(int32_t port, bool write, uint8_t value) {
    const bool haveCard = access_.cardFound() && access_.backend;
    const int32_t cardBase = access_.facts.base;
    // The lower bound is tested before the subtraction counts, so the offset handed on is never
    // negative.
    if (haveCard && addressGiven_ && port >= cardBase && port - cardBase < kCardPortCount) {
        return port - cardBase;
    }
    // One flag covers reads, writes and every reason, so a loop over a wrong port prints a single
    // line. Later refusals are silent, even for a different cause.
    if (!strayReported_) {
        strayReported_ = true;
        std::string why;
        if (!haveCard) {
            why = "there is no card (start-up failed: " + access_.message + ")";
        } else if (!addressGiven_) {
            why = "the card's address has not been asked for yet";
        } else {
            why = "it is not one of the card's ports";
        }
        const std::string what =
            write ? "refused to write " + Hex(value, 2) + " to port " + Hex(port, 3)
                  : "refused to read port " + Hex(port, 3);
        ReportOnStderr(what + ": " + why + " (reported once)");
    }
    return std::nullopt;
}

uint8_t PortLibrary::In(int32_t port) {
    std::optional<int> offset = CardOffset(port, false, 0);
    if (!offset) {
        return 0;
    }
    // The access comes first and the record after it: the value is known only then, and a backend
    // that ends the program leaves no line for an access that did not happen.
    uint8_t value = access_.backend->In(*offset);
    ++accesses_;
    trace_.Record(false, port, value);
    return value;
}

void PortLibrary::Out(int32_t port, uint8_t value) {
    std::optional<int> offset = CardOffset(port, true, value);
    if (!offset) {
        return;
    }
    access_.backend->Out(*offset, value);
    ++accesses_;
    // The trace gets the full port number, as the caller gave it, while the backend got the
    // offset.
    trace_.Record(true, port, value);
}

void InstallPortLibrary(CardAccess access) {
    // Replacing the library destroys the earlier one with its trace and count. The new one has not
    // given its address, so GetDevicePortAddress must be called again before any port is
    // reachable.
    Slot() = std::make_unique<PortLibrary>(std::move(access));
}

void StartPortTrace(std::unique_ptr<TraceOutput> output, std::string name) {
    Installed().StartTrace(std::move(output), std::move(name));
}

void ResetPortLibrary() {
    Slot().reset();
}

uint64_t PortLibraryAccessCount() {
    // With nothing installed this creates the library that opens nothing, and the answer is 0.
    return Installed().AccessCount();
}

void SetPortFailureEnd(PortFailureEnd end) {
    FailureEnd() = std::move(end);
}

void EndOnPortFailure(const std::string& reason) {
    // The condition binds the stored function and tests it: an empty one is false and goes
    // straight to the default end.
    if (const PortFailureEnd& end = FailureEnd()) {
        end(reason);
    }
    ReportOnStderr("port access failed, ending: " + reason);
    // _Exit runs no destructors or exit handlers and need not flush streams, so the reason is
    // pushed out first.
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

int16_t OpenKivPort() {
    return Installed().Open();
}

int16_t GetDevicePortAddress(int32_t device, int32_t& base) {
    return Installed().GetAddress(device, base);
}

uint8_t inportb(int32_t port) {
    return Installed().In(port);
}

void outportb(int32_t port, uint8_t value) {
    Installed().Out(port, value);
}

// Runs the two start-up steps in their required order and skips the second when the first fails.
// The message is read last, so it belongs to the last step that ran; the facts stay empty unless
// the base was given.
CardOpening OpenCard() {
    CardOpening opening;
    opening.portsOpen = OpenKivPort() != 0;
    if (opening.portsOpen) {
        int32_t base = 0;
        opening.cardFound = GetDevicePortAddress(kCardDeviceSelector, base) != 0;
    }
    const PortLibrary& library = Installed();
    opening.message = library.Message();
    opening.facts = library.Facts();
    return opening;
}
