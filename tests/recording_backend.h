// A port backend for tests: records every access it is asked to perform and answers reads from
// a table of port values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "card/card_access.h"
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

class RecordingBackend final : public PortBackend {
  public:
    // Records the ports as the card at `base` has them.
    RecordingBackend(std::shared_ptr<AccessLog> log, int32_t base)
        : log_(std::move(log)), base_(base) {}
    std::map<uint16_t, uint8_t> readValues;

    uint8_t In(int offset) override {
        const int32_t port = base_ + offset;
        auto found = readValues.find(static_cast<uint16_t>(port));
        uint8_t value = found == readValues.end() ? 0 : found->second;
        log_->push_back({false, port, value});
        return value;
    }
    void Out(int offset, uint8_t value) override { log_->push_back({true, base_ + offset, value}); }

  private:
    std::shared_ptr<AccessLog> log_;
    int32_t base_;
};

// Card access to a recording card at `base`, found and open.
inline CardAccess RecordingCard(std::shared_ptr<AccessLog> log, int32_t base,
                                std::map<uint16_t, uint8_t> readValues = {}) {
    CardAccess access;
    access.portsOpen = true;
    access.cardFound = true;
    access.base = base;
    access.message = "recording card";
    auto backend = std::make_unique<RecordingBackend>(std::move(log), base);
    backend->readValues = std::move(readValues);
    access.backend = std::move(backend);
    return access;
}
