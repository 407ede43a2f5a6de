// dio-loopback-attach: attaches the ISA cards that the card list's `attach BASE` lines name (or
// the one base given) to the kernel's Comedi 8255 driver, so that the programs reach them
// through Comedi, which kernel lockdown allows. Run by root, at boot by its systemd unit.
#include <cstdio>
#include <string>
#include <vector>

#include "attach/attach_run.h"
#include "card/linux/card_host.h"

int main(int argc, char** argv) {
    const AttachVoice voice{
        [](const std::string& text) {
            std::printf("dio-loopback-attach: %s\n", text.c_str());
            std::fflush(stdout);
        },
        [](const std::string& text) {
            std::fprintf(stderr, "dio-loopback-attach: %s\n", text.c_str());
        },
        [](const std::string& text) { std::fputs(text.c_str(), stdout); },
    };
    return RunAttach(std::vector<std::string>(argv + 1, argv + argc), RealCardHost(), voice);
}
