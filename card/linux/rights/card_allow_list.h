// The cards root allows: a program holding CAP_SYS_RAWIO reaches, for a user other than root,
// only a card listed in a file that root alone can change. Without it, anyone allowed to run the
// program could point it at any eight ports of the machine (its reset control, a disk
// controller).
//
// The file has one card a line in the KIVLIB_CARD forms for real cards (0x300, 768,
// pci:0000:03:00.0), reached through raw port access; or `attach 0x300`, an ISA card whose two
// chips sit at 0x300 and 0x304, which dio-loopback-attach attaches to the kernel's Comedi 8255
// driver so that it is reached through Comedi. # starts a comment, and blank lines are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "card/card_address.h"
#include "card/linux/card_host.h"
#include "card/result.h"

// True when the list decides: the process holds CAP_SYS_RAWIO and is not the machine's root
// (its real user is not root, or it is the root of a user namespace other than the machine's).
bool CardListApplies(const CardHost& host);

// The cards listed in host.cardListFile, read only after checking that it and its folder are
// owned by root and writable by nobody else; otherwise why the list is refused, with errnum
// ENOENT when the file or its folder does not exist. Lines that name no card are ignored, each
// with a warning.
Result<std::vector<CardAddress>> ReadCardList(const CardHost& host);

// An `attach BASE` line.
struct AttachLine {
    uint32_t base = 0;
    int line = 0;  // its line number in the file
};

// Every line of the list: the cards for raw access, the `attach` lines, and the `attach` lines
// refused (a bad base, or one whose eight ports overlap another line's card), each with the
// reason naming the file and the line.
struct CardListEntries {
    std::vector<CardAddress> cards;
    std::vector<AttachLine> attach;
    std::vector<std::string> refusedAttach;
    // Good `attach` lines beyond the first 16, which are not attached: the programs name no
    // node past /dev/comedi15 (and the kernel makes at most 48 legacy nodes). Each with the
    // reason naming the file and the line; the others are attached all the same.
    std::vector<std::string> attachOverLimit;
};

// The whole list, read as ReadCardList reads it.
Result<CardListEntries> ReadCardListEntries(const CardHost& host);

// A file that only root can have written (it and its folder root's and writable by nobody
// else), at most 64 KiB: its text, or why it is refused, with errnum ENOENT when the file or its
// folder does not exist.
Result<std::string> ReadRootOwnedFile(const CardHost& host, const std::string& path);

// The card as a line of the list: 0x300, or pci:0000:03:00.0.
std::string CardListLine(const CardAddress& card);

// Nothing when `card` may be reached by the list as ReadCardListEntries read it; otherwise why
// not, naming the file and the line to add. Only called when CardListApplies.
std::optional<Failure> CardListRefusal(const CardAddress& card, const Result<CardListEntries>& list,
                                       const CardHost& host);

// The record dio-loopback-attach keeps (host.attachedFile): "BASE /dev/comediN" a line, # a
// comment. Lines that do not have that form are left out.
std::map<uint32_t, std::string> ParseAttachedRecord(std::string_view text);
