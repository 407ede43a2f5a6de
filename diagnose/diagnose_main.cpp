// dio-loopback-diagnose: the headless loop-back diagnosis for production benches.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "card/linux/card_discovery.h"
#include "card/linux/card_host.h"
#include "card/linux/privileged_start.h"
#include "card/linux/standard_descriptors.h"
#include "card/port_settings.h"
#include "card/stderr_report.h"
#include "diagnose/card_listing.h"
#include "diagnose/diagnose_command.h"
#include "diagnose/stop_signals.h"

int main(int argc, char** argv) {
    // Before anything is opened: with standard output closed, the card's lock or /dev/port
    // would take its number, and the report would be written into the machine's ports.
    if (!OpenMissingStandardDescriptors()) {
        return 2;
    }
    // A signal to end comes to a stop between patterns; a closed output pipe is a write error.
    InstallStopSignals();
    std::vector<std::string> args(argv + 1, argv + argc);
    // The card is reached only once the command line is understood, and as in the window
    // program every capability is given up as soon as the ports are open.
    DiagnoseMachine machine{
        [](const std::optional<std::string>& card) {
            PortSettings settings = ReadPortSettings();
            if (card) {
                settings.card = card;
            }
            return PrepareProcessForCard(settings, RealCardHost()) == 0;
        },
        // Looking opens no device but a Comedi one, once stat(2) has shown it to be one, for
        // comedilib's queries, and touches no port; it is done with the capabilities the program
        // holds, which say whether a listed card's raw ports are within reach.
        [](bool json) { return ListCards(FindCards(RealCardHost()), json); },
    };
    CommandOutcome outcome = RunDiagnoseCommand(args, machine);
    std::fputs(outcome.out.c_str(), stdout);
    std::fputs(outcome.err.c_str(), stderr);
    // A report that did not reach its reader (a full disk, a closed pipe) is no report.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        ReportOnStderr(std::string("cannot write the report to standard output: ") +
                       std::strerror(errno));
        return 2;
    }
    return outcome.exitStatus;
}
