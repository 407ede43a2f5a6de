// dio-loopback-attach's run, over a machine it is given (the real one, or the tests' fake): the
// command line, then the cards to attach, the record's folder and the lock of one run, the
// Comedi modules, the record as the kernel bears it out, and each card attached under its locks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "card/linux/card_host.h"

// Where the run's lines go as they are made: what it did (standard output) and what went wrong
// or is worth a warning (standard error), each a line without the program's name; and a text
// printed as it is (the usage).
struct AttachVoice {
    std::function<void(const std::string&)> say;
    std::function<void(const std::string&)> complain;
    std::function<void(const std::string&)> print;
};

// The exit status: 0 every card attached or already attached (or none to attach), 1 a card
// could not be attached, 2 the command line or the card list was refused, or not run as root.
int RunAttach(const std::vector<std::string>& args, const CardHost& host, const AttachVoice& voice);
