#include "attach/attach_run.h"

#include <comedilib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "attach/attached_record.h"
#include "card/card_address.h"
#include "card/card_io.h"
#include "card/comedi/comedi_access.h"
#include "card/comedi/comedi_calls.h"
#include "card/comedi_setting.h"
#include "card/linux/kernel/comedi_devices.h"
#include "card/linux/kernel/ioports.h"
#include "card/linux/rights/card_allow_list.h"
#include "card/linux/rights/card_lock.h"
#include "card/messages.h"

namespace {

constexpr const char* kProgram = "dio-loopback-attach";
// Legacy nodes made when this program loads Comedi: one per attach line, at least four, and
// at most the 16 that KIVLIB_CARD can name (the kernel itself refuses more than 48).
constexpr int kFewestLegacyMinors = 4;
// Beside the record, the lock that one run at a time holds.
constexpr const char* kRunLock = "attach.lock";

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

// "the card at 0x300,0x304"
std::string CardAt(uint32_t base) {
    return "the card at " + HexPort(base) + "," + HexPort(base + kSecondChip);
}

// "/dev/comedi0", "/dev/comedi0 or /dev/comedi1", "/dev/comedi0, /dev/comedi1 or /dev/comedi2".
std::string EitherOf(const std::vector<std::string>& nodes) {
    std::string text;
    for (size_t i = 0; i < nodes.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == nodes.size() ? " or " : ", ") + nodes[i];
    }
    return text;
}

// The ranges that something holds among the eight ports from `base`, as /proc/ioports shows
// them ("0300-0303 : 8255"), or empty.
std::string PortsHeld(const std::vector<PortHolder>& holders, uint32_t base) {
    std::string held;
    for (const PortHolder& holder : holders) {
        if (TouchesCard(holder.first, holder.last, base)) {
            char range[16];
            std::snprintf(range, sizeof range, "%04x-%04x : ", holder.first, holder.last);
            held += (held.empty() ? "" : ", ") + std::string(range) + holder.name;
        }
    }
    return held;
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

// Why the command line is not one this program takes, if it is not: at most one argument, a
// base or --help.
std::optional<Failure> MisshapenArguments(const std::vector<std::string>& args) {
    if (args.size() > 1) {
        return Failure{"takes at most one base"};
    }
    if (args.size() == 1 && args[0].rfind('-', 0) == 0 && args[0] != "--help" && args[0] != "-h") {
        return Failure{"unknown option \"" + ShownSetting(args[0]) + "\""};
    }
    return std::nullopt;
}

// The one base given: an ISA card's I/O base.
Result<uint32_t> ParseBase(const std::string& arg) {
    Result<CardAddress> parsed = ParseCardAddress(arg);
    if (!parsed.ok()) {
        return parsed.failure;
    }
    if (parsed.value->kind != CardAddress::Kind::IoBase) {
        return Failure{
            "a PCI card is attached by its Comedi driver when it binds; give an ISA card's I/O "
            "base, such as 0x300"};
    }
    Result<uint32_t> base(parsed.value->base);
    base.warnings = std::move(parsed.warnings);
    return base;
}

// One run, over its machine, saying what it does as it goes.
class AttachRun {
  public:
    AttachRun(const CardHost& host, const AttachVoice& voice) : host_(host), voice_(voice) {}

    int Run(const std::vector<std::string>& args);

  private:
    // Each step says why it ends the run, and with which exit status; nothing to go on.
    std::optional<int> TakeListedBases();
    std::optional<int> TakeFolderAndLock();
    std::optional<int> LoadModules();
    void CheckRecord();
    void AttachCard(uint32_t base);

    std::optional<Failure> Modprobe(const std::vector<std::string>& arguments);
    bool ModuleLoaded(const std::string& name) const;
    Result<int> OpenNode(const std::string& node);
    void Detach(const std::string& node);
    std::optional<Failure> Attach(const std::string& node, uint32_t base);

    void Say(const std::string& text) const { voice_.say(text); }
    void Complain(const std::string& text) const { voice_.complain(text); }

    const CardHost& host_;
    const AttachVoice& voice_;
    std::vector<uint32_t> bases_;
    int failed_ = 0;  // cards not attached
    std::optional<OpenFolder> folder_;
    std::string recordName_;
    int loaded_ = 0;  // the legacy nodes comedi was loaded with
    int legacy_ = 0;  // of them, those the programs can name
    std::vector<ComediDevice> devices_;
    std::vector<PortHolder> holders_;
    CheckedRecord checked_;
    std::set<std::string> nodesInUse_;
};

int AttachRun::Run(const std::vector<std::string>& args) {
    if (std::optional<Failure> misshapen = MisshapenArguments(args)) {
        Complain(misshapen->error);
        Complain("Try \"" + std::string(kProgram) + " --help\" for more.");
        return 2;
    }
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        voice_.print(Usage());
        return 0;
    }
    if (!args.empty()) {
        Result<uint32_t> base = ParseBase(args[0]);
        if (!base.ok()) {
            Complain(base.failure.error);
            return 2;
        }
        for (const auto& warning : base.warnings) {
            Complain("warning: " + warning);
        }
        bases_.push_back(*base.value);
    }
    if (host_.calls.geteuid() != 0) {
        Complain("must be run as root: it loads kernel modules and attaches cards to them");
        return 2;
    }
    if (bases_.empty()) {
        if (std::optional<int> ended = TakeListedBases()) {
            return *ended;
        }
    }
    if (std::optional<int> ended = TakeFolderAndLock()) {
        return *ended;
    }
    if (std::optional<int> ended = LoadModules()) {
        return *ended;
    }
    CheckRecord();
    for (uint32_t base : bases_) {
        AttachCard(base);
    }
    if (std::optional<Failure> error = WriteRecord(*folder_, recordName_, checked_.record)) {
        Complain("warning: " + error->error +
                 "; the programs will not know which node each attached card has");
    }
    return failed_ == 0 ? 0 : 1;
}

// The card list's attach lines; the lines beyond those that can be attached are refused, the
// others attached.
std::optional<int> AttachRun::TakeListedBases() {
    Result<CardListEntries> list = ReadCardListEntries(host_);
    if (!list.ok() && list.failure.errnum == ENOENT) {
        Say("there is no card list " + host_.cardListFile + "; nothing to attach");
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
    for (const auto& beyond : list.value->attachOverLimit) {
        Complain(beyond);
        ++failed_;
    }
    for (const AttachLine& line : list.value->attach) {
        bases_.push_back(line.base);
    }
    if (bases_.empty()) {
        Say("no attach lines in " + host_.cardListFile + "; nothing to attach");
        return failed_ == 0 ? 0 : 1;
    }
    return std::nullopt;
}

// The record's folder, trusted before anything is read or written there, and one run at a time
// from here on: two at once would attach one card twice, or leave a record that misses what the
// other attached.
std::optional<int> AttachRun::TakeFolderAndLock() {
    const std::string& path = host_.attachedFile;
    recordName_ = path.substr(path.rfind('/') + 1);
    Result<OpenFolder> folder = OpenOwnFolder(host_.calls, path.substr(0, path.rfind('/')), 0);
    if (!folder.ok()) {
        Complain("the folder of the record of attached cards is refused: " + folder.failure.error +
                 "; nothing was attached");
        return 1;
    }
    folder_.emplace(std::move(*folder.value));
    if (std::optional<Failure> refused =
            LockRun(*folder_, kRunLock, [this](const std::string& text) { Say(text); })) {
        Complain(refused->error + "; nothing was attached");
        return 1;
    }
    return std::nullopt;
}

bool AttachRun::ModuleLoaded(const std::string& name) const {
    struct stat info {};
    return host_.calls.lstat((host_.moduleDir + "/" + name).c_str(), &info) == 0;
}

// Runs modprobe with these arguments (no shell, a fixed environment).
std::optional<Failure> AttachRun::Modprobe(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{host_.modprobe};
    command.insert(command.end(), arguments.begin(), arguments.end());
    Result<int> status = host_.calls.run(command);
    if (!status.ok()) {
        return status.failure;
    }
    if (*status.value != 0) {
        return Failure{Joined(command, " ") + " failed (status " + std::to_string(*status.value) +
                       ")"};
    }
    return std::nullopt;
}

// Loads comedi with legacy nodes for the cards to attach, and 8255, unless they are loaded; then
// how many legacy nodes there are.
std::optional<int> AttachRun::LoadModules() {
    std::optional<Failure> error;
    if (!ModuleLoaded("comedi")) {
        const int wanted =
            std::clamp(static_cast<int>(bases_.size()), kFewestLegacyMinors, kComediMinors);
        error = Modprobe({"comedi", "comedi_num_legacy_minors=" + std::to_string(wanted)});
        if (!error) {
            Say("loaded comedi with " + std::to_string(wanted) +
                " legacy device nodes (/dev/comedi0 to /dev/comedi" + std::to_string(wanted - 1) +
                ")");
        }
    }
    if (!error && !ModuleLoaded("8255")) {
        error = Modprobe({"8255"});
    }
    if (error) {
        Complain(error->error + "; nothing was attached");
        return 1;
    }
    loaded_ = -1;
    if (Result<std::string> text = ReadKernelFile(host_.calls, host_.legacyMinorsFile, 64);
        text.ok()) {
        const std::string_view number =
            std::string_view(*text.value).substr(0, text.value->find('\n'));
        std::from_chars(number.data(), number.data() + number.size(), loaded_);
    }
    legacy_ = std::min(loaded_, kComediMinors);
    if (legacy_ <= 0) {
        Complain(
            "comedi is loaded without legacy device nodes (comedi_num_legacy_minors is 0), so no "
            "ISA card can be attached; as root, unload the Comedi drivers and comedi (modprobe "
            "-r) and run this again, or add the line \"options comedi "
            "comedi_num_legacy_minors=4\" to a file in /etc/modprobe.d and reboot");
        return 1;
    }
    return std::nullopt;
}

// The record, believed only where the kernel bears it out, and made again from the kernel's
// state where it says which node runs a card.
void AttachRun::CheckRecord() {
    std::map<uint32_t, std::string> recorded;
    if (Result<std::string> text = ReadOwnFile(*folder_, recordName_, 0); text.ok()) {
        recorded = ParseAttachedRecord(*text.value);
    } else if (text.failure.errnum != ENOENT) {
        Complain("warning: the record of attached cards is ignored: " + text.failure.error);
    }
    devices_ = AttachedComediDevices(host_);
    holders_ = ReadPortHolders(host_.ioportsFile, HeldBy::DriversAndDevices)
                   .value_or(std::vector<PortHolder>());
    checked_ = ::CheckRecord(recorded, devices_, holders_, bases_);
    for (const auto& dropped : checked_.dropped) {
        Complain("warning: the record of attached cards is not believed for " + dropped);
    }
    for (const auto& rebuilt : checked_.rebuilt) {
        Say("the record of attached cards is made again from the kernel's state: " + rebuilt);
    }
    for (const ComediDevice& device : devices_) {
        nodesInUse_.insert("/dev/comedi" + std::to_string(device.minor));
    }
    for (const auto& [base, node] : checked_.record) {
        nodesInUse_.insert(node);
    }
}

// Attaches the card at `base` to a free legacy node, unless it is attached already, its ports
// are held, no node is left, or a program drives it; the record learns where.
void AttachRun::AttachCard(uint32_t base) {
    const std::string card = CardAt(base);
    if (auto known = checked_.record.find(base); known != checked_.record.end()) {
        Say(card + " is already attached to " + known->second + "; left as it is");
        return;
    }
    std::string refused;
    if (auto unplaced = checked_.unplaced.find(base);
        unplaced != checked_.unplaced.end() && !unplaced->second.empty()) {
        refused = card + " is attached already, to " + EitherOf(unplaced->second) +
                  " (the 8255 driver holds its ports), but the record of attached cards (" +
                  host_.attachedFile +
                  ") does not say which, and the kernel does not tell; as root: comedi_config "
                  "--remove each of those that no program uses, and run dio-loopback-attach "
                  "again";
    } else if (std::string held = PortsHeld(holders_, base); !held.empty()) {
        refused = card + " was not attached: its ports " + HexPort(base) + "-" +
                  HexPort(base + kCardPortCount - 1u) +
                  " are held already (/proc/ioports: " + held + ")";
    }
    std::string node;
    for (int minor = 0; minor < legacy_ && node.empty() && refused.empty(); ++minor) {
        const std::string candidate = "/dev/comedi" + std::to_string(minor);
        if (nodesInUse_.count(candidate) == 0) {
            node = candidate;
        }
    }
    if (refused.empty() && node.empty()) {
        refused = card + " was not attached: " + NoNodeLeft(loaded_, legacy_);
    }
    if (!refused.empty()) {
        Complain(refused);
        ++failed_;
        return;
    }
    // The driver's mode-set words would land in the middle of a test that drives the card by
    // raw port access: its locks are taken first, and held while the driver attaches.
    Result<std::unique_ptr<CardLock>> lock = LockCard(host_, static_cast<uint16_t>(base));
    if (!lock.ok()) {
        Complain(card + " was not attached: " + lock.failure.error);
        ++failed_;
        return;
    }
    for (const auto& warning : lock.warnings) {
        Complain("warning: " + warning);
    }
    if (std::optional<Failure> error = Attach(node, base)) {
        Complain(card + " was not attached: " + error->error);
        ++failed_;
        return;
    }
    checked_.record[base] = node;
    nodesInUse_.insert(node);
    Say(card + " is attached to " + node + " (driver 8255)");
}

// Opens the legacy node for the attach and detach requests: only a Comedi device (looked at
// before it is opened, and checked again once open), never as a controlling terminal or waiting
// on it. A descriptor, or why not.
Result<int> AttachRun::OpenNode(const std::string& node) {
    const SystemCalls& calls = host_.calls;
    Result<NodeInfo> info = host_.comedi->inspectNode(node);
    if (!info.ok()) {
        return Failure{
            "cannot open " + node + ": " + info.failure.error +
                (info.failure.errnum == ENOENT ? " (the kernel made no node for it)" : ""),
            info.failure.errnum};
    }
    if (std::optional<Failure> refused = NotAComediNode(node, *info.value)) {
        return *refused;
    }
    const int fd = calls.open(node.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return Failure{"cannot open " + node + ": " + std::strerror(error), error};
    }
    struct stat opened {};
    if (calls.fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) ||
        major(opened.st_rdev) != COMEDI_MAJOR) {
        calls.close(fd);
        return Failure{node + " is not a Comedi device once opened; it was not used"};
    }
    return fd;
}

// Detaches the device from the legacy node again.
void AttachRun::Detach(const std::string& node) {
    Result<int> fd = OpenNode(node);
    if (fd.ok()) {
        host_.comedi->devconfig(*fd.value, nullptr);
        host_.calls.close(*fd.value);
    }
}

// Attaches the chips at base and base + 4 to the legacy node.
std::optional<Failure> AttachRun::Attach(const std::string& node, uint32_t base) {
    Result<int> fd = OpenNode(node);
    if (!fd.ok()) {
        return fd.failure;
    }
    comedi_devconfig config{};
    std::snprintf(config.board_name, sizeof config.board_name, "8255");
    config.options[0] = static_cast<int>(base);
    config.options[1] = static_cast<int>(base + kSecondChip);
    const int result = host_.comedi->devconfig(*fd.value, &config);
    const int error = errno;
    host_.calls.close(*fd.value);
    if (result == 0) {
        // The driver attaches even when it cannot have a chip's ports, leaving that subdevice
        // unused.
        if (Result<int> chips = CountChipSubdevices(*host_.comedi, node);
            chips.value.value_or(0) != 2) {
            Detach(node);
            return Failure{"the 8255 driver attached to " + node +
                           " could not have both chips' ports (" +
                           std::to_string(chips.value.value_or(0)) +
                           " of 2 chips), so it was detached again; see /proc/ioports"};
        }
        return std::nullopt;
    }
    std::string why = "the kernel refused to attach the 8255 driver to " + node + " at " +
                      HexPort(base) + "," + HexPort(base + kSecondChip) + ": " +
                      std::strerror(error);
    if (error == EIO || error == EBUSY) {
        why += " (the ports " + HexPort(base) + "-" + HexPort(base + kCardPortCount - 1u) +
               " may be held by another driver: see /proc/ioports)";
    }
    return Failure{why, error};
}

}  // namespace

int RunAttach(const std::vector<std::string>& args, const CardHost& host,
              const AttachVoice& voice) {
    return AttachRun(host, voice).Run(args);
}
