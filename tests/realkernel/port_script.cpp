// realkernel_port_script: the card's registers one access at a time, for the real-kernel suite.
// Each line of standard input is "out OFFSET VALUE" or "in OFFSET" (numbers in C's forms, 0x
// for hex; offsets 0 to 7 from the card's base; '#' starts a comment), made through the port
// library on the card the settings name (KIVLIB_CARD ...), reached as the programs reach it.
// Each read is printed as "in OFFSET VALUE", so that one script run on the simulated card, on
// raw ports and through Comedi shows where they differ. Exit status 2 when the card cannot be
// reached or a line is not understood.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "card/card_io.h"
#include "card/linux/start/privileged_start.h"

namespace {

std::optional<unsigned long> Number(const std::string& word, unsigned long limit) {
    if (word.empty()) {
        return std::nullopt;
    }
    size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(word, &used, 0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (used != word.size() || value > limit) {
        return std::nullopt;
    }
    return value;
}

int Refuse(int lineNumber, const std::string& line) {
    std::fprintf(stderr,
                 "realkernel_port_script: line %d, \"%s\": expected \"out OFFSET VALUE\" or \"in "
                 "OFFSET\", OFFSET 0 to 7, VALUE 0 to 0xff\n",
                 lineNumber, line.c_str());
    return 2;
}

}  // namespace

int main() {
    if (int status = PrepareProcessForCard(); status != 0) {
        return status;
    }
    int32_t base = 0;
    if (OpenKivPort() == 0 || GetDevicePortAddress(kCardDeviceSelector, base) == 0) {
        std::fprintf(stderr, "realkernel_port_script: the card could not be reached\n");
        return 2;
    }
    std::string line;
    int lineNumber = 0;
    while (std::getline(std::cin, line)) {
        ++lineNumber;
        std::istringstream words(line.substr(0, line.find('#')));
        std::string op;
        std::string offsetWord;
        std::string valueWord;
        std::string extra;
        words >> op >> offsetWord >> valueWord >> extra;
        if (op.empty()) {
            continue;
        }
        std::optional<unsigned long> offset = Number(offsetWord, 7);
        if (!offset || !extra.empty()) {
            return Refuse(lineNumber, line);
        }
        const int32_t port = base + static_cast<int32_t>(*offset);
        if (op == "out") {
            std::optional<unsigned long> value = Number(valueWord, 0xFF);
            if (!value) {
                return Refuse(lineNumber, line);
            }
            outportb(port, static_cast<uint8_t>(*value));
        } else if (op == "in" && valueWord.empty()) {
            std::printf("in %lu 0x%02x\n", *offset, inportb(port));
        } else {
            return Refuse(lineNumber, line);
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 2;
}
