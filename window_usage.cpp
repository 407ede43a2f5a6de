/*
 * Builds the help and version texts and decides from the command line which one, if either, is the
 * answer. WindowUsageAnswer() scans the arguments and returns the text of the first match, built
 * by one of the other two functions. Nothing is printed here and no state is kept, so the caller
 * has to output the result.
 */
#include "window_usage.h"

#include <string_view>

// The text is fixed: the variables and exit codes it describes are not read here, so a change in
// their meaning has to be carried over by hand.
std::string WindowUsage() {
    return "Usage: dio-loopback [--help] [--version] [the toolkit's options, e.g. -platform xcb]\n"
           "\n"
           "The bench window for a 48-line digital I/O card of two 8255 chips whose channels\n"
           "are joined line for line by a loop-back cable: a walking-bit automatic test and a\n"
           "manual bit test, shown as lamps, bit labels and hex readouts.\n"
           "\n"
           "  -h, --help     show this text\n"
           "  --version      show the program's version\n"
           "\n"
           "The card is chosen by the environment:\n"
           "  KIVLIB_CARD   comedi:/dev/comediN  a card run by the kernel's Comedi driver\n"
           "                                     (the recommended way to a real card);\n"
           "                                     comedi:/dev/comediN:S1,S2 names its two\n"
           "                                     subdevices\n"
           "                0x300, 768           a card's I/O base, by raw port access\n"
           "                pci:DDDD:BB:DD.F     a PCI card as lspci -D shows it, by raw port\n"
           "                                     access\n"
           "                sim, sim:FAULTS      the simulated card, with cable faults such as\n"
           "                                     open=5,short=8+9\n"
           "                unset                the one card found (dio-loopback-diagnose\n"
           "                                     --list shows what was found)\n"
           "  KIVLIB_PORTS  how raw port access reaches the ports: ioperm or devport (unset:\n"
           "                ioperm, or /dev/port where the kernel has no ioperm)\n"
           "  KIVLIB_TRACE  a file to which every port access is appended, one line each\n"
           "\n"
           "Exit status: 0 END!!! pressed, the window closed, or SIGTERM, SIGINT or SIGHUP;\n"
           "1 no display to show the window on (none is set, or the one set does not answer),\n"
           "the program refused to start (set-user-ID or set-group-ID, capabilities that could\n"
           "not be given up), or a port access failed.\n";
}

// Starting from a std::string makes each + a string append, as two plain literals cannot be added.
std::string WindowVersion() {
    return std::string("dio-loopback ") + DIO_LOOPBACK_VERSION + "\n";
}

// The first match wins: "--version --help" gives the version. Arguments must match whole, so
// "--help=x" is passed over.
std::string WindowUsageAnswer(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // As a string_view the argument is compared by its characters, where a bare char* would
        // compare addresses.
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            return WindowUsage();
        }
        if (arg == "--version") {
            return WindowVersion();
        }
    }
    // Empty can only mean that neither option was given, since both texts have content.
    return {};
}
