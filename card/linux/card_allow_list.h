// The cards root allows: a program holding CAP_SYS_RAWIO reaches, for a user other than root,
// only a card listed in a file that root alone can change. Without it, anyone allowed to run the
// program could point it at any eight ports of the machine (its reset control, a disk
// controller).
//
// The file has one card a line in the KIVLIB_CARD forms for real cards (0x300, 768,
// pci:0000:03:00.0); # starts a comment, and blank lines are ignored.
#pragma once

#include <string>
#include <vector>

#include "card/card_address.h"
#include "card/linux/card_host.h"
#include "card/result.h"

// True when the list decides: the process holds CAP_SYS_RAWIO and is not the machine's root
// (its real user is not root, or it is the root of a user namespace other than the machine's).
bool CardListApplies(const CardHost& host);

// The cards listed in host.cardListFile, read only after checking that it and its folder are
// owned by root and writable by nobody else; otherwise why the list is refused. Lines that name
// no card are ignored, each with a warning. `missing`, when given, is set when the file or its
// folder does not exist.
Result<std::vector<CardAddress>> ReadCardList(const CardHost& host, bool* missing = nullptr);

// The card as a line of the list: 0x300, or pci:0000:03:00.0.
std::string CardListLine(const CardAddress& card);

// Empty when `card` may be reached; otherwise why not, naming the file and the line to add.
// Only called when CardListApplies.
std::string CardListRefusal(const CardAddress& card, const CardHost& host);
