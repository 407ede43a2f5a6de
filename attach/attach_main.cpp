// dio-loopback-attach: attaches the ISA cards that the card list's `attach BASE` lines name (or
// the one base given) to the kernel's Comedi 8255 driver, so that the programs reach them
// through Comedi, which kernel lockdown allows. Run by root, at boot by its systemd unit.
#include <comedilib.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

#include "card/card_address.h"
#include "card/comedi_setting.h"
#include "card/linux/card_allow_list.h"
#include "card/linux/card_discovery.h"
#include "card/linux/card_host.h"
#include "card/messages.h"

extern char** environ;

namespace {

constexpr const char* kProgram = "dio-loopback-attach";
constexpr const char* kModprobe = "/sbin/modprobe";
constexpr const char* kModuleDir = "/sys/module";
constexpr const char* kLegacyMinors = "/sys/module/comedi/parameters/comedi_num_legacy_minors";
// Legacy nodes made when this program loads Comedi: one per attach line, and at least four.
constexpr int kFewestLegacyMinors = 4;
constexpr uint32_t kSecondChip = 4;  // the second 8255 sits four ports above the first

void Say(const std::string& text) {
    std::printf("%s: %s\n", kProgram, text.c_str());
}

void Complain(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

std::string Usage() {
    return std::string("Usage: ") + kProgram +
           " [BASE]\n"
           "\n"
           "Attaches ISA cards of two 8255s to the kernel's Comedi 8255 driver: each line\n"
           "attach BASE of /etc/dio-loopback/cards, or the one BASE given (e.g. 0x300), whose\n"
           "chips sit at BASE and BASE+4. Loads comedi (with legacy device nodes) and 8255\n"
           "first. A card already attached is left as it is and named. Run as root; the unit\n"
           "dio-loopback-attach.service runs it at boot.\n"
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

// The attached Comedi devices: minor, driver.
std::map<int, std::string> AttachedDevices(const CardHost& host) {
    std::map<int, std::string> devices;
    for (const ComediDevice& device : AttachedComediDevices(host)) {
        devices[device.minor] = device.driver;
    }
    return devices;
}

// The record of earlier attachments: base, node.
std::map<uint32_t, std::string> ReadRecord(const CardHost& host) {
    Result<std::string> text = ReadRootOwnedFile(host, host.attachedFile);
    if (!text.ok()) {
        if (text.failure.errnum != ENOENT) {
            Complain("warning: the record of attached cards is ignored: " + text.failure.error);
        }
        return {};
    }
    return ParseAttachedRecord(*text.value);
}

std::string WriteRecord(const CardHost& host, const std::map<uint32_t, std::string>& record) {
    const std::string& path = host.attachedFile;
    const std::string folder = path.substr(0, path.rfind('/'));
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        return "cannot make " + folder + ": " + std::strerror(errno);
    }
    const std::string temporary = path + ".new";
    std::string text = "# Written by dio-loopback-attach: each card it attached, and its node.\n";
    for (const auto& [base, node] : record) {
        text += HexPort(base) + " " + node + "\n";
    }
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return "cannot write " + temporary + ": " + std::strerror(errno);
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    if (::close(fd) != 0 || !written) {
        return "cannot write " + temporary + ": " + std::strerror(written ? errno : error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
    }
    return {};
}

// Who holds any of the eight ports from `base`, as /proc/ioports tells root ("0300-0303 : 8255"),
// or empty.
std::string PortsHeld(uint32_t base) {
    std::ifstream file("/proc/ioports");
    std::string line;
    std::string held;
    while (std::getline(file, line)) {
        unsigned long first = 0;
        unsigned long last = 0;
        char name[128] = {};
        // A bridge's window ("PCI Bus 0000:00") only passes the ports on; it holds none.
        if (std::sscanf(line.c_str(), " %lx-%lx : %127[^\n]", &first, &last, name) == 3 &&
            first <= base + 7 && base <= last && std::strncmp(name, "PCI Bus", 7) != 0) {
            if (!held.empty()) {
                held += ", ";
            }
            held += line.substr(line.find_first_not_of(' '));
        }
    }
    return held;
}

// The attached device's subdevices that are 8255s of 24 lines: the driver attaches even when it
// cannot have a chip's ports, leaving that subdevice unused.
int ChipSubdevices(const std::string& node) {
    comedi_t* device = comedi_open(node.c_str());
    if (device == nullptr) {
        return -1;
    }
    int chips = 0;
    const int count = comedi_get_n_subdevices(device);
    for (int s = 0; s < count; ++s) {
        const auto index = static_cast<unsigned>(s);
        chips += comedi_get_subdevice_type(device, index) == COMEDI_SUBD_DIO &&
                 comedi_get_n_channels(device, index) == 24;
    }
    comedi_close(device);
    return chips;
}

// Detaches the device from the legacy node again.
void Detach(const std::string& node) {
    int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        ::ioctl(fd, COMEDI_DEVCONFIG, nullptr);
        ::close(fd);
    }
}

// Attaches the chips at base and base + 4 to the legacy node; empty when done.
std::string Attach(const std::string& node, uint32_t base) {
    int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        return "cannot open " + node + ": " + std::strerror(error) +
               (error == ENOENT ? " (the kernel made no node for it)" : "");
    }
    comedi_devconfig config{};
    std::snprintf(config.board_name, sizeof config.board_name, "8255");
    config.options[0] = static_cast<int>(base);
    config.options[1] = static_cast<int>(base + kSecondChip);
    const int result = ::ioctl(fd, COMEDI_DEVCONFIG, &config);
    const int error = errno;
    ::close(fd);
    if (result == 0) {
        if (int chips = ChipSubdevices(node); chips != 2) {
            Detach(node);
            return "the 8255 driver attached to " + node + " could not have both chips' ports (" +
                   std::to_string(std::max(chips, 0)) +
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
        for (const AttachLine& line : list.value->attach) {
            bases.push_back(line.base);
        }
        if (bases.empty()) {
            Say("no attach lines in " + host.cardListFile + "; nothing to attach");
            return 0;
        }
    }

    const int wanted = std::max(kFewestLegacyMinors, static_cast<int>(bases.size()));
    if (!Exists(std::string(kModuleDir) + "/comedi")) {
        if (std::string error =
                Modprobe({"comedi", "comedi_num_legacy_minors=" + std::to_string(wanted)});
            !error.empty()) {
            Complain(error + "; nothing was attached");
            return 1;
        }
    }
    if (!Exists(std::string(kModuleDir) + "/8255")) {
        if (std::string error = Modprobe({"8255"}); !error.empty()) {
            Complain(error + "; nothing was attached");
            return 1;
        }
    }
    const int legacy = std::min(ReadNumber(kLegacyMinors), kComediMinors);
    if (legacy <= 0) {
        Complain(
            "comedi is loaded without legacy device nodes (comedi_num_legacy_minors is 0), so no "
            "ISA card can be attached; as root, unload the Comedi drivers and comedi (modprobe "
            "-r) and run this again, or add the line \"options comedi "
            "comedi_num_legacy_minors=4\" to a file in /etc/modprobe.d and reboot");
        return 1;
    }

    std::map<uint32_t, std::string> record = ReadRecord(host);
    const std::map<int, std::string> devices = AttachedDevices(host);
    // Entries whose device is gone (detached by hand, or the modules reloaded) are dropped.
    std::set<std::string> nodesInUse;
    for (auto entry = record.begin(); entry != record.end();) {
        Result<ComediSetting> setting = ParseComediSetting("comedi:" + entry->second);
        auto device = setting.ok() ? devices.find(setting.value->minor) : devices.end();
        if (device == devices.end() || device->second != "8255") {
            entry = record.erase(entry);
        } else {
            nodesInUse.insert(entry->second);
            ++entry;
        }
    }

    int failed = 0;
    for (uint32_t base : bases) {
        const std::string card = "the card at " + HexPort(base) + "," + HexPort(base + kSecondChip);
        if (auto known = record.find(base); known != record.end()) {
            Say(card + " is already attached to " + known->second + "; left as it is");
            continue;
        }
        if (std::string held = PortsHeld(base); !held.empty()) {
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
            if (devices.count(minor) == 0 && nodesInUse.count(candidate) == 0) {
                node = candidate;
            }
        }
        if (node.empty()) {
            Complain(card + " was not attached: all " + std::to_string(legacy) +
                     " legacy Comedi nodes are in use (comedi was loaded with "
                     "comedi_num_legacy_minors=" +
                     std::to_string(legacy) + ")");
            ++failed;
            continue;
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
    if (std::string error = WriteRecord(host, record); !error.empty()) {
        Complain("warning: " + error +
                 "; the programs will not know which node each attached card has");
    }
    return failed == 0 ? 0 : 1;
}
