// KIVLIB_CARD=comedi:/dev/comediN[:S1,S2]: the port library's card access for a card run by the
// kernel's Comedi driver. No privilege is taken or needed: only access to the node.
#pragma once

#include <optional>
#include <string>

#include "card/card_access.h"
#include "card/port_settings.h"
#include "card/result.h"

struct ComediCalls;
struct NodeInfo;

// Looks at the node before opening it (only a Comedi device is opened), checks its subdevices
// and locks the two in use. A setting or device that cannot be used leaves the card not found; a
// node this user may not open, or subdevices another program holds, leave port access closed. A
// refusal leaves the device closed and unlocked, and nothing is written to the card before it is
// found.
CardAccess PrepareComediCard(const PortSettings& settings, const ComediCalls& calls);

// Why `node` is no Comedi device, from what stat(2) said of it (not a character device, or one of
// another major number), so that it is never opened; nothing when it is one. Opening a serial
// port by mistake would raise its modem lines, and could wait for a carrier.
std::optional<Failure> NotAComediNode(const std::string& node, const NodeInfo& info);

// How many subdevices of `node` are one 8255 each (digital I/O of 24 lines), asked through
// comedilib's queries alone, which reach no port; -1 when the node cannot be opened.
int CountChipSubdevices(const ComediCalls& calls, const std::string& node);

// Why this user cannot open `node` (`why`: the system's word for it), from its mode and group,
// with what to do about it.
std::string ComediAccessAdvice(const std::string& node, const NodeInfo& info,
                               const std::string& why);
