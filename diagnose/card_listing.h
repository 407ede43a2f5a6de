// dio-loopback-diagnose --list: every card found with KIVLIB_CARD unset, as a report or as one
// JSON document.
#pragma once

#include <string>

#include "card/linux/finding/card_discovery.h"
#include "card/result.h"
#include "diagnose/diagnose_command.h"

// Status 0 with the listing when it could look; 2 with the reason when it could not.
CommandOutcome ListCards(const Result<CardSearch>& search, bool json);
