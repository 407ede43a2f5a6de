// The process's port library: one object holding the card access and the trace, installed once
// by the program's privileged first step (or by a test). The four operations of card/card_io.h
// forward to it; none of them reads a setting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "card/card_access.h"
#include "card/port_trace.h"

class PortLibrary {
  public:
    explicit PortLibrary(CardAccess access) : access_(std::move(access)) {}

    // From now on every port access that is performed is appended to `output`; `name` is the
    // file as messages call it.
    void StartTrace(std::unique_ptr<TraceOutput> output, std::string name);

    int16_t Open();
    int16_t GetAddress(int32_t device, int32_t& base);
    uint8_t In(int32_t port);
    void Out(int32_t port, uint8_t value);

    // Why Open or GetAddress failed, or which card was found and how it is reached.
    const std::string& Message() const { return lastMessage_; }
    // The card found, once GetAddress has given its base; empty facts until then.
    CardFacts Facts() const { return addressGiven_ ? access_.facts : CardFacts{}; }
    // The port accesses performed on the card so far.
    uint64_t AccessCount() const { return accesses_; }

  private:
    // The one check that a port is one of the card's eight: its offset from the card's base,
    // or nothing (the first refusal is reported on standard error).
    std::optional<int> CardOffset(int32_t port, bool write, uint8_t value);

    CardAccess access_;
    PortTrace trace_;
    bool addressGiven_ = false;  // GetAddress has returned the card's base
    bool strayReported_ = false;
    uint64_t accesses_ = 0;
    std::string lastMessage_;
};

// Makes a port library over `access` the process's one. Every later OpenKivPort,
// GetDevicePortAddress, inportb and outportb answers from it.
void InstallPortLibrary(CardAccess access);

// Starts the installed port library's trace. The program's start opens the file, once nothing
// privileged is left (OpenPortTrace in card/linux/start/trace_file.h).
void StartPortTrace(std::unique_ptr<TraceOutput> output, std::string name);

// Forgets the installed port library; until another is installed the operations answer as a
// library that did not open and reach nothing. For tests.
void ResetPortLibrary();

// The port accesses the installed library has performed on the card (refused ones not counted).
uint64_t PortLibraryAccessCount();
