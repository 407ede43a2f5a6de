// dio-loopback-attach: attaches the ISA cards that the card list's `attach BASE` lines name (or
// the one base given) to the kernel's Comedi 8255 driver, so that the programs reach them
// through Comedi, which kernel lockdown allows. Run by root, at boot by its systemd unit.
#include <comedilib.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "attach/attached_record.h"
#include "card/card_address.h"
#include "card/comedi/comedi_access.h"
#include "card/comedi/comedi_calls.h"
#include "card/comedi_setting.h"
#include "card/linux/card_allow_list.h"
#include "card/linux/card_discovery.h"
#include "card/linux/card_host.h"
#include "card/linux/card_lock.h"
#include "card/linux/port_holders.h"
#include "card/messages.h"

namespace {

constexpr const char* kProgram = "dio-loopback-attach";
constexpr const char* kModprobe = "/sbin/modprobe";
constexpr const char* kModuleDir = "/sys/module";
constexpr const char* kLegacyMinors = "/sys/module/comedi/parameters/comedi_num_legacy_minors";
// Legacy nodes made when this program loads Comedi: one per attach line, at least four, and
// at most the 16 that KIVLIB_CARD can name (the kernel itself refuses more than 48).
constexpr int kFewestLegacyMinors = 4;
constexpr uint32_t kSecondChip = 4;  // the second 8255 sits four ports above the first
// Beside the record, the lock that one run at a time holds.
constexpr const char* kRunLock = "attach.lock";

void Say(const std::string& text) {
    std::printf("%s: %s\n", kProgram, text.c_str());
    std::fflush(stdout);
}

void Complain(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

std::string Usage() {
    return std::string("Usage: ") + kProgram +
           " [BASE]\n"
           "\n"
           "Attaches ISA cards of two 8255s to the kernel's Comedi 8255 driver: each line\n"
           "attach BASE of /etc/dio-loopback/cards (the first 16), or the one BASE given (e.g.\n"
           "0x300), whose chips sit at BASE and BASE+4. Loads comedi (with legacy device\n"
           "nodes) and 8255 first. A card already attached is left as it is and named; a card\n"
           "a program is using by raw port access is not attached. One run at a time: a second\n"
           "waits for the first. Run as root; the unit dio-loopback-attach.service runs it at\n"
           "boot.\n"
           "\n"
           "Exit status: 0 every card attached or already attached (or none to attach), 1 a\n"
           "card could not be attached, 2 the command line or the card list was refused, or\n"
           "not run as root.\n";
}

bool Exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Runs modprobe with these arguments (no shell, a fixed environment); empty when it succeeded.
std::string Modprobe(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{kModprobe};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* env[] = {path, nullptr};
    pid_t pid = 0;
    std::string command;
    for (const auto& word : words) {
        if (!command.empty()) {
            command += ' ';
        }
        command += word;
    }
    if (int error = ::posix_spawn(&pid, kModprobe, nullptr, nullptr, argv.data(), env);
        error != 0) {
        return "cannot run " + command + ": " + std::strerror(error);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return "cannot wait for " + command + ": " + std::strerror(errno);
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return command + " failed (status " +
               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
               ")";
    }
    return {};
}

int ReadNumber(const std::string& path) {
    std::ifstream file(path);
    int value = -1;
    if (!(file >> value)) {
        return -1;
    }
    return value;
}

// The ranges of /proc/ioports that drivers hold among the eight ports from `base`, as
// "0300-0303 : 8255", or empty.
std::string PortsHeld(const std::vector<PortHolder>& holders, uint32_t base) {
    std::string held;
    for (const PortHolder& holder : holders) {
        if (holder.first <= base + 7 && base <= holder.last) {
            char range[16];
            std::snprintf(range, sizeof range, "%04x-%04x : ", holder.first, holder.last);
            held += (held.empty() ? "" : ", ") + std::string(range) + holder.name;
        }
    }
    return held;
}

// Opens the legacy node for the attach and detach requests: only a Comedi device (looked at
// before it is opened, and checked again once open), never as a controlling terminal or
// waiting on it. A descriptor, or why not.
Result<int> OpenNode(const std::string& node) {
    Result<NodeInfo> info = RealComediCalls().inspectNode(node);
    if (!info.ok()) {
        return Failure{
            "cannot open " + node + ": " + info.failure.error +
                (info.failure.errnum == ENOENT ? " (the kernel made no node for it)" : ""),
            info.failure.errnum};
    }
    if (std::optional<Failure> refused = NotAComediNode(node, *info.value)) {
        return *refused;
    }
    const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return Failure{"cannot open " + node + ": " + std::strerror(error), error};
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) ||
        major(opened.st_rdev) != COMEDI_MAJOR) {
        ::close(fd);
        return Failure{node + " is not a Comedi device once opened; it was not used"};
    }
    return fd;
}

// Detaches the device from the legacy node again.
void Detach(const std::string& node) {
    Result<int> fd = OpenNode(node);
    if (fd.ok()) {
        ::ioctl(*fd.value, COMEDI_DEVCONFIG, nullptr);
        ::close(*fd.value);
    }
}

// Attaches the chips at base and base + 4 to the legacy node; empty when done.
std::string Attach(const std::string& node, uint32_t base) {
    Result<int> fd = OpenNode(node);
    if (!fd.ok()) {
        return fd.failure.error;
    }
    comedi_devconfig config{};
    std::snprintf(config.board_name, sizeof config.board_name, "8255");
    config.options[0] = static_cast<int>(base);
    config.options[1] = static_cast<int>(base + kSecondChip);
    const int result = ::ioctl(*fd.value, COMEDI_DEVCONFIG, &config);
    const int error = errno;
    ::close(*fd.value);
    if (result == 0) {
        // The driver attaches even when it cannot have a chip's ports, leaving that subdevice
        // unused.
        if (Result<int> chips = CountChipSubdevices(RealComediCalls(), node);
            chips.value.value_or(0) != 2) {
            Detach(node);
            return "the 8255 driver attached to " + node + " could not have both chips' ports (" +
                   std::to_string(chips.value.value_or(0)) +
                   " of 2 chips), so it was detached again; see /proc/ioports";
        }
        return {};
    }
    std::string why = "the kernel refused to attach the 8255 driver to " + node + " at " +
                      HexPort(base) + "," + HexPort(base + kSecondChip) + ": " +
                      std::strerror(error);
    if (error == EIO || error == EBUSY) {
        why += " (the ports " + HexPort(base) + "-" + HexPort(base + 7) +
               " may be held by another driver: see /proc/ioports)";
    }
    return why;
}

// "/dev/comedi0", "/dev/comedi0 or /dev/comedi1", "/dev/comedi0, /dev/comedi1 or /dev/comedi2".
std::string EitherOf(const std::vector<std::string>& nodes) {
    std::string text;
    for (size_t i = 0; i < nodes.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == nodes.size() ? " or " : ", ") + nodes[i];
    }
    return text;
}

// Loads comedi with legacy nodes for `cards` cards, and 8255, unless they are loaded; empty when
// done.
std::string LoadModules(size_t cards) {
    if (!Exists(std::string(kModuleDir) + "/comedi")) {
        const int wanted = std::clamp(static_cast<int>(cards), kFewestLegacyMinors, kComediMinors);
        if (std::string error =
                Modprobe({"comedi", "comedi_num_legacy_minors=" + std::to_string(wanted)});
            !error.empty()) {
            return error;
        }
        Say("loaded comedi with " + std::to_string(wanted) +
            " legacy device nodes (/dev/comedi0 to /dev/comedi" + std::to_string(wanted - 1) + ")");
    }
    if (!Exists(std::string(kModuleDir) + "/8255")) {
        return Modprobe({"8255"});
    }
    return {};
}

// Why no legacy node is left for a card: all that this program may use are taken.
std::string NoNodeLeft(int loaded, int usable) {
    const std::string loadedWith =
        "comedi was loaded with comedi_num_legacy_minors=" + std::to_string(loaded);
    if (loaded > usable) {
        return "all " + std::to_string(usable) +
               " legacy Comedi nodes that the programs can name are in use (/dev/comedi0 to "
               "/dev/comedi" +
               std::to_string(usable - 1) + "; " + loadedWith + ")";
    }
    return "all " + std::to_string(usable) + " legacy Comedi nodes are in use (" + loadedWith + ")";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(Usage().c_str(), stdout);
        return 0;
    }
    if (args.size() > 1 || (args.size() == 1 && args[0].rfind('-', 0) == 0)) {
        Complain(args.size() > 1 ? "takes at most one base"
                                 : "unknown option \"" + ShownSetting(args[0]) + "\"");
        Complain("Try \"" + std::string(kProgram) + " --help\" for more.");
        return 2;
    }
    const CardHost& host = RealCardHost();

    std::vector<uint32_t> bases;
    if (args.size() == 1) {
        Result<CardAddress> parsed = ParseCardAddress(args[0]);
        if (!parsed.ok() || parsed.value->kind != CardAddress::Kind::IoBase) {
            Complain(parsed.ok() ? "a PCI card is attached by its Comedi driver when it binds; "
                                   "give an ISA card's I/O base, such as 0x300"
                                 : parsed.failure.error);
            return 2;
        }
        for (const auto& warning : parsed.warnings) {
            Complain("warning: " + warning);
        }
        bases.push_back(parsed.value->base);
    }
    if (::geteuid() != 0) {
        Complain("must be run as root: it loads kernel modules and attaches cards to them");
        return 2;
    }
    int failed = 0;
    if (bases.empty()) {
        Result<CardListEntries> list = ReadCardListEntries(host);
        if (!list.ok() && list.failure.errnum == ENOENT) {
            Say("there is no card list " + host.cardListFile + "; nothing to attach");
            return 0;
        }
        if (!list.ok()) {
            Complain("the card list is refused, and nothing was attached: " + list.failure.error);
            return 2;
        }
        for (const auto& warning : list.warnings) {
            Complain("warning: " + warning);
        }
        if (!list.value->refusedAttach.empty()) {
            for (const auto& refused : list.value->refusedAttach) {
                Complain(refused);
            }
            Complain("nothing was attached: correct the card list first");
            return 2;
        }
        // The lines beyond those that can be attached are refused; the others are attached.
        for (const auto& beyond : list.value->attachOverLimit) {
            Complain(beyond);
            ++failed;
        }
        for (const AttachLine& line : list.value->attach) {
            bases.push_back(line.base);
        }
        if (bases.empty()) {
            Say("no attach lines in " + host.cardListFile + "; nothing to attach");
            return failed == 0 ? 0 : 1;
        }
    }

    // The record's folder, trusted before anything is read or written there, and one run at a
    // time from here on: two at once would attach one card twice, or leave a record that
    // misses what the other attached.
    const std::string& recordPath = host.attachedFile;
    const std::string recordName = recordPath.substr(recordPath.rfind('/') + 1);
    Result<OpenFolder> folder = OpenOwnFolder(recordPath.substr(0, recordPath.rfind('/')), 0);
    if (!folder.ok()) {
        Complain("the folder of the record of attached cards is refused: " + folder.failure.error +
                 "; nothing was attached");
        return 1;
    }
    if (std::optional<Failure> refused = LockRun(*folder.value, kRunLock, Say)) {
        Complain(refused->error + "; nothing was attached");
        return 1;
    }

    if (std::string error = LoadModules(bases.size()); !error.empty()) {
        Complain(error + "; nothing was attached");
        return 1;
    }
    const int loaded = ReadNumber(kLegacyMinors);
    const int legacy = std::min(loaded, kComediMinors);
    if (legacy <= 0) {
        Complain(
            "comedi is loaded without legacy device nodes (comedi_num_legacy_minors is 0), so no "
            "ISA card can be attached; as root, unload the Comedi drivers and comedi (modprobe "
            "-r) and run this again, or add the line \"options comedi "
            "comedi_num_legacy_minors=4\" to a file in /etc/modprobe.d and reboot");
        return 1;
    }

    // The record, believed only where the kernel bears it out, and made again from the kernel's
    // state where it says which node runs a card.
    std::map<uint32_t, std::string> recorded;
    if (Result<std::string> text = ReadOwnFile(*folder.value, recordName, 0); text.ok()) {
        recorded = ParseAttachedRecord(*text.value);
    } else if (text.failure.errnum != ENOENT) {
        Complain("warning: the record of attached cards is ignored: " + text.failure.error);
    }
    const std::vector<ComediDevice> devices = AttachedComediDevices(host);
    const std::vector<PortHolder> holders =
        ReadPortHolders(host.ioportsFile).value_or(std::vector<PortHolder>());
    CheckedRecord checked = CheckRecord(recorded, devices, holders, bases);
    for (const auto& dropped : checked.dropped) {
        Complain("warning: the record of attached cards is not believed for " + dropped);
    }
    for (const auto& rebuilt : checked.rebuilt) {
        Say("the record of attached cards is made again from the kernel's state: " + rebuilt);
    }
    std::map<uint32_t, std::string>& record = checked.record;
    std::set<std::string> nodesInUse;
    for (const ComediDevice& device : devices) {
        nodesInUse.insert("/dev/comedi" + std::to_string(device.minor));
    }
    for (const auto& [base, node] : record) {
        nodesInUse.insert(node);
    }

    for (uint32_t base : bases) {
        const std::string card = "the card at " + HexPort(base) + "," + HexPort(base + kSecondChip);
        if (auto known = record.find(base); known != record.end()) {
            Say(card + " is already attached to " + known->second + "; left as it is");
            continue;
        }
        if (auto unplaced = checked.unplaced.find(base);
            unplaced != checked.unplaced.end() && !unplaced->second.empty()) {
            std::string unknown = card + " is attached already, to " + EitherOf(unplaced->second);
            unknown += " (the 8255 driver holds its ports), but the record of attached cards (";
            unknown += recordPath + ") does not say which, and the kernel does not tell; as ";
            unknown += "root: comedi_config --remove each of those that no program uses, and run ";
            unknown += "dio-loopback-attach again";
            Complain(unknown);
            ++failed;
            continue;
        }
        if (std::string held = PortsHeld(holders, base); !held.empty()) {
            std::string refused = card + " was not attached: its ports " + HexPort(base) + "-";
            refused += HexPort(base + 7) + " are held already (/proc/ioports: ";
            refused += held + ")";
            Complain(refused);
            ++failed;
            continue;
        }
        std::string node;
        for (int minor = 0; minor < legacy && node.empty(); ++minor) {
            const std::string candidate = "/dev/comedi" + std::to_string(minor);
            if (nodesInUse.count(candidate) == 0) {
                node = candidate;
            }
        }
        if (node.empty()) {
            Complain(card + " was not attached: " + NoNodeLeft(loaded, legacy));
            ++failed;
            continue;
        }
        // The driver's mode-set words would land in the middle of a test that drives the card
        // by raw port access: its locks are taken first, and held while the driver attaches.
        Result<std::unique_ptr<CardLock>> lock = LockCard(host, static_cast<uint16_t>(base));
        if (!lock.ok()) {
            Complain(card + " was not attached: " + lock.failure.error);
            ++failed;
            continue;
        }
        for (const auto& warning : lock.warnings) {
            Complain("warning: " + warning);
        }
        if (std::string error = Attach(node, base); !error.empty()) {
            std::string refused = card + " was not attached: ";
            refused += error;
            Complain(refused);
            ++failed;
            continue;
        }
        record[base] = node;
        nodesInUse.insert(node);
        std::string done = card + " is attached to ";
        done += node + " (driver 8255)";
        Say(done);
    }
    if (std::optional<Failure> error = WriteRecord(*folder.value, recordName, record)) {
        Complain("warning: " + error->error +
                 "; the programs will not know which node each attached card has");
    }
    return failed == 0 ? 0 : 1;
}
