// Reaching the card through /dev/port: one pread or pwrite of one byte at offset = port. That
// descriptor reaches all 65536 ports; the port library lets only the card's eight through, and
// a debug build asserts it here as well.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "card/linux/card_host.h"
#include "card/port_backend.h"
#include "card/result.h"

// Opens `path` read-write and close-on-exec: the descriptor, or the failure with open's errno.
Result<int> OpenDevPort(const SystemCalls& calls, const std::string& path);

class DevPortPorts final : public PortBackend {
  public:
    // Takes ownership of `fd`.
    DevPortPorts(SystemCalls calls, int fd, uint16_t base);
    ~DevPortPorts() override;
    DevPortPorts(const DevPortPorts&) = delete;
    DevPortPorts& operator=(const DevPortPorts&) = delete;

    // `offset` 0 to 7 from the card's base.
    Result<uint8_t> Read(int offset);
    // Nothing when the byte was written, else the reason.
    std::optional<Failure> Write(int offset, uint8_t value);

    // Read and Write; a failure ends the program (see EndOnPortFailure).
    uint8_t In(int offset) override;
    void Out(int offset, uint8_t value) override;

  private:
    SystemCalls calls_;
    int fd_;
    uint16_t base_;
};
