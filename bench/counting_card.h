// The simulated card, counting the accesses that reach it: what the benchmarks count calls by.
#pragma once

#include <vector>

#include "card/port_backend.h"
#include "card/sim/simulated_card.h"

class CountingCard final : public PortBackend {
  public:
    explicit CountingCard(long& accesses, const std::vector<CableFault>& faults = {})
        : card_(faults), accesses_(accesses) {}
    uint8_t In(int offset) override {
        ++accesses_;
        return card_.In(offset);
    }
    void Out(int offset, uint8_t value) override {
        ++accesses_;
        card_.Out(offset, value);
    }

  private:
    SimulatedCard card_;
    long& accesses_;
};
