// KIVLIB_CARD=comedi:/dev/comediN[:S1,S2]: the port library's card access for a card run by the
// kernel's Comedi driver. No privilege is taken or needed: only access to the node.
#pragma once

#include "card/card_access.h"
#include "card/comedi/comedi_calls.h"
#include "card/port_settings.h"

// A setting or device that cannot be used leaves the card not found; a node this user may not
// open, or subdevices another program holds, leave port access closed. Nothing is written to the
// card before it is found.
CardAccess PrepareComediCard(const PortSettings& settings, const ComediCalls& calls);
