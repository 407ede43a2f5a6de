// Backends for tests and benchmarks: one that logs every access it passes on to any other
// backend (the simulated card, or a stub below), and the stubs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "card/card_access.h"
#include "card/card_io.h"
#include "card/port_backend.h"

struct PortAccess {
    bool write;
    int32_t port;
    uint8_t value;
    bool operator==(const PortAccess&) const = default;
};

using AccessLog = std::vector<PortAccess>;

inline PortAccess Out(int32_t port, uint8_t value) {
    return {true, port, value};
}
inline PortAccess In(int32_t port, uint8_t value) {
    return {false, port, value};
}

// Passes every access on to `inner` and writes it down in `log`, at the port the card at `base`
// has it, with the byte read or written. Without a log the accesses are only counted.
class LoggingBackend final : public PortBackend {
  public:
    LoggingBackend(std::unique_ptr<PortBackend> inner, int32_t base,
                   std::shared_ptr<AccessLog> log = nullptr)
        : inner_(std::move(inner)), base_(base), log_(std::move(log)) {}

    uint8_t In(int offset) override {
        ++accesses;
        uint8_t value = inner_->In(offset);
        if (log_) {
            log_->push_back({false, base_ + offset, value});
        }
        return value;
    }
    void Out(int offset, uint8_t value) override {
        ++accesses;
        inner_->Out(offset, value);
        if (log_) {
            log_->push_back({true, base_ + offset, value});
        }
    }

    long accesses = 0;  // every In and Out so far; the owner may reset it

  private:
    std::unique_ptr<PortBackend> inner_;
    int32_t base_;
    std::shared_ptr<AccessLog> log_;
};

using PortValues = std::map<uint16_t, uint8_t>;

// Reads answer from a table of port values (0 for a port not in it); writes are taken and
// change nothing.
class TableStub final : public PortBackend {
  public:
    TableStub(int32_t base, PortValues reads) : base_(base), reads_(std::move(reads)) {}
    uint8_t In(int offset) override {
        auto found = reads_.find(static_cast<uint16_t>(base_ + offset));
        return found == reads_.end() ? 0 : found->second;
    }
    void Out(int, uint8_t) override {}

  private:
    int32_t base_;
    PortValues reads_;
};

// Ports that read back what was last written to them, as a chip's output ports do, except the
// `floating` ones, which read 0xff whatever is written (no chip answers there).
class LatchingStub final : public PortBackend {
  public:
    LatchingStub(int32_t base, std::set<uint16_t> floating)
        : base_(base), floating_(std::move(floating)) {}
    uint8_t In(int offset) override {
        return floating_.count(static_cast<uint16_t>(base_ + offset)) ? 0xFF : latch_[offset];
    }
    void Out(int offset, uint8_t value) override { latch_[offset] = value; }

  private:
    int32_t base_;
    std::set<uint16_t> floating_;
    uint8_t latch_[kCardPortCount] = {};
};

// A found card at `base` whose every access goes through `inner` and into `log`.
inline CardAccess LoggingCard(std::unique_ptr<PortBackend> inner, std::shared_ptr<AccessLog> log,
                              int32_t base, std::string message,
                              CardKind kind = CardKind::RawPorts) {
    CardFacts facts;
    facts.kind = kind;
    facts.base = base;
    return CardFound(std::move(facts), std::move(message),
                     std::make_unique<LoggingBackend>(std::move(inner), base, std::move(log)));
}

// Card access to a logging card at `base`, found and open: reads answer from `readValues`.
inline CardAccess LoggingCard(std::shared_ptr<AccessLog> log, int32_t base,
                              PortValues readValues = {}) {
    return LoggingCard(std::make_unique<TableStub>(base, std::move(readValues)), std::move(log),
                       base, "logging card");
}
