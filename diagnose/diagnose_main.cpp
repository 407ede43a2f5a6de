// dio-loopback-diagnose: the headless loop-back diagnosis for production benches.
#include <cstdio>
#include <string>
#include <vector>

#include "card/port_library.h"
#include "diagnose/diagnose_command.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    CommandOutcome outcome =
        RunDiagnoseCommand(args, [] { OpenPortLibraryFromSettings(ReadPortSettings()); });
    std::fputs(outcome.out.c_str(), stdout);
    std::fputs(outcome.err.c_str(), stderr);
    return outcome.exitStatus;
}
