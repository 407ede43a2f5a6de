// Taking the way to a real card's ports, as KIVLIB_PORTS says: ioperm, /dev/port, or ioperm
// falling back to /dev/port where the kernel lacks ioperm. A refusal comes with a reason the
// user can act on, drawn from the errno and the machine's state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "card/linux/card_host.h"
#include "card/port_backend.h"
#include "card/port_settings.h"
#include "card/result.h"

struct PortReach {
    std::unique_ptr<PortBackend> backend;
    std::string how;  // "ioperm" or "/dev/port"
};

// The way to the card's ports, or why they cannot be reached. Must run while the process still
// holds its capabilities, before any thread exists.
Result<PortReach> TakePortPermission(const CardHost& host, PortMethod method, uint16_t base);

// Why the kernel answered EPERM: the missing capability (and how to grant it), or lockdown.
std::string PermissionRefusedReason(const CardHost& host);

// The bracketed word of the lockdown file ("none", "integrity", "confidentiality"), or empty
// when the file cannot be read.
std::string ReadLockdownState(const std::string& path);
