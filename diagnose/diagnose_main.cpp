// dio-loopback-diagnose: the headless loop-back diagnosis for production benches.
#include <cstdio>
#include <string>
#include <vector>

#include "card/linux/privileged_start.h"
#include "diagnose/diagnose_command.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The card is reached only once the command line is understood, and as in the window
    // program every capability is given up as soon as the ports are open.
    CommandOutcome outcome = RunDiagnoseCommand(args, [] { return PrepareProcessForCard() == 0; });
    std::fputs(outcome.out.c_str(), stdout);
    std::fputs(outcome.err.c_str(), stderr);
    return outcome.exitStatus;
}
