/*
 * Takes a Comedi device from setting to usable card. PrepareComediCard parses the setting,
 * inspects the node, opens it, chooses two subdevices, locks them and hands the open device to a
 * ComediCard; the order matters, as each step relies on what the one before established. The first
 * step that fails ends the run, and its message becomes either a card not found or a failure to
 * open. OpenedDevice holds the device between the open and the handover, so an early return gives
 * back the locks and closes it.
 */
#include "card/comedi/comedi_access.h"

#include <comedilib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "card/card_io.h"
#include "card/comedi/comedi_calls.h"
#include "card/comedi/comedi_card.h"
#include "card/comedi/comedi_setting.h"
#include "card/messages.h"
#include "card/stderr_report.h"

// The checks before a Comedi card is used, each refusal with what to do about it: the node is a
// Comedi device this user may open, a card is attached, two subdevices are 8255s, and no other
// program holds them.

namespace {

// The words must fit after "is" in ChooseChips's refusal as well as in a list, hence "of type 99"
// for a type not named here.
std::string SubdeviceKind(int type) {
    switch (type) {
        case COMEDI_SUBD_UNUSED:
            return "unused";
        case COMEDI_SUBD_AI:
            return "analog input";
        case COMEDI_SUBD_AO:
            return "analog output";
        case COMEDI_SUBD_DI:
            return "digital input";
        case COMEDI_SUBD_DO:
            return "digital output";
        case COMEDI_SUBD_DIO:
            return "digital I/O";
        case COMEDI_SUBD_COUNTER:
            return "counter";
        case COMEDI_SUBD_TIMER:
            return "timer";
        case COMEDI_SUBD_MEMORY:
            return "memory";
        case COMEDI_SUBD_CALIB:
            return "calibration";
        case COMEDI_SUBD_PROC:
            return "processor";
        case COMEDI_SUBD_SERIAL:
            return "serial I/O";
        case COMEDI_SUBD_PWM:
            return "PWM output";
        default:
            return "of type " + std::to_string(type);
    }
}

// What the device says of one subdevice. The defaults describe no real one, so an entry left
// unfilled is never taken for a chip.
struct Subdevice {
    int type = -1;
    int channels = 0;
    // Both tests are needed: the card sets directions, which input-only or output-only lines do
    // not allow, and a digital I/O subdevice of 48 lines is not counted as two chips.
    bool IsChip() const { return type == COMEDI_SUBD_DIO && channels == kComediChipLines; }
    std::string Text() const {
        return SubdeviceKind(type) + " (" + std::to_string(channels) +
               (type == COMEDI_SUBD_DIO || type == COMEDI_SUBD_DI || type == COMEDI_SUBD_DO
                    ? " lines)"
                    : " channels)");
    }
};

// The number before each entry is the subdevice's own, so the user can put it in the setting: "its
// subdevices: 0 analog input (16 channels), 1 digital I/O (24 lines)".
std::string SubdeviceList(const std::vector<Subdevice>& subdevices) {
    if (subdevices.empty()) {
        return "it has no subdevices";
    }
    std::string list = "its subdevices: ";
    for (size_t i = 0; i < subdevices.size(); ++i) {
        list += (i == 0 ? "" : ", ") + std::to_string(i) + " " + subdevices[i].Text();
    }
    return list;
}

// Writes a mode as ls does, for a character device only, as the leading "c" is fixed. Bits 8 down
// to 0 run from the owner's read to the others' execute: 0660 gives "crw-rw----".
std::string ModeText(mode_t mode) {
    std::string text = "c";
    const char* letters = "rwx";
    for (int bit = 8; bit >= 0; --bit) {
        // The shift binds tighter than the &, so this tests one bit; (8 - bit) % 3 starts again at
        // "r" for bits 8, 5 and 2.
        text += (mode >> bit & 1u) ? letters[(8 - bit) % 3] : '-';
    }
    return text;
}

std::string MissingNode(const ComediSetting& setting) {
    const std::string& node = setting.node;
    // Legacy nodes count from 0, so /dev/comediN needs at least N + 1 of them: minor 6 asks for 7,
    // while minors 0 to 3 all ask for 4.
    return node +
           " does not exist: no Comedi driver has made it. A PCI card's Comedi driver makes it "
           "when it binds to the card (lspci -k shows the driver in use; most 8255 cards are "
           "run by 8255_pci: sudo modprobe 8255_pci). For an ISA card, root adds the line "
           "attach BASE (e.g. attach 0x300) to /etc/dio-loopback/cards and runs sudo "
           "dio-loopback-attach; by hand, load Comedi with device nodes and the 8255 driver, "
           "then attach the card at its base (the second chip 4 ports on): sudo modprobe comedi "
           "comedi_num_legacy_minors=" +
           std::to_string(std::max(4, setting.minor + 1)) + " && sudo modprobe 8255 && sudo " +
           "comedi_config " + node + " 8255 0x300,0x304";
}

// Here the node exists, so unlike MissingNode the advice loads no modules and only attaches a
// card.
std::string NotAttached(const ComediSetting& setting, const std::string& why) {
    return "no card is attached to " + setting.node + " (" + why +
           "): a PCI card's Comedi driver attaches it when it binds; for an ISA card, root adds "
           "the line attach BASE (e.g. attach 0x300) to /etc/dio-loopback/cards and runs sudo "
           "dio-loopback-attach, or attaches it by hand at its base, the second chip 4 ports on: "
           "sudo comedi_config " +
           setting.node + " 8255 0x300,0x304";
}

std::string NotComedi(const std::string& node, const std::string& what) {
    return node + " is not a Comedi device (" + what + "; Comedi's major number is " +
           std::to_string(COMEDI_MAJOR) + ")";
}

// Closes the device unless the card takes it over.
struct OpenedDevice {
    // Held by reference, so the calls must outlive this object; the ComediCard keeps its own copy.
    const ComediCalls& calls;
    // Null when the open failed or after Release; the destructor then does nothing.
    comedi_t* device;
    // Holds just the subdevices whose lock succeeded: when the second is refused, only the first
    // is unlocked.
    std::vector<unsigned> locked;
    ~OpenedDevice() {
        if (device) {
            // Unlocking needs the device still open, so it comes before the close.
            for (unsigned s : locked) {
                calls.unlock(device, s);
            }
            calls.close(device);
        }
    }
    // The locks pass on with the pointer: whoever takes it must unlock the subdevices and close
    // the device, as ComediCard's destructor does.
    comedi_t* Release() { return std::exchange(device, nullptr); }
};

// stat(2) of the node before anything opens it, so that nothing but a Comedi device is opened.
Result<NodeInfo> InspectNode(const ComediCalls& calls, const ComediSetting& setting) {
    const std::string& node = setting.node;
    Result<NodeInfo> info = calls.inspectNode(node);
    if (!info.ok()) {
        // The errno is not passed on, because PrepareComediCard reports any failed inspection as a
        // card not found.
        return Failure{info.errnum == ENOENT ? MissingNode(setting)
                                             : "cannot look at " + node + ": " + info.error};
    }
    if (std::optional<Failure> refused = NotAComediNode(node, *info.value)) {
        return *refused;
    }
    // The caller keeps this for OpenRefusal, which quotes the node's mode, owner and group when
    // access is denied.
    return info;
}

// Why comedi_open refused the node; `errnum` EACCES or EPERM when this user may not open it.
Failure OpenRefusal(const ComediCalls& calls, const ComediSetting& setting, const NodeInfo& info) {
    const std::string& node = setting.node;
    // Read once and kept: the real errnum clears an error noted by its own open step as it returns
    // it, so a second call could give a different number.
    int error = calls.errnum();
    std::string why = calls.strerror(error);
    switch (error) {
        // The inspection found the node, so it has gone since then.
        case ENOENT:
            return Failure{MissingNode(setting), error};
        case EACCES:
        case EPERM:
            return Failure{ComediAccessAdvice(node, info, why), error};
        case ENODEV:
        case ENXIO:
            return Failure{NotAttached(setting, why), error};
        // ENOTTY is also what the real open call reports when the path it opened turns out not to
        // be Comedi's.
        case ENOTTY:
        case EINVAL:
            return Failure{NotComedi(node, "it does not answer Comedi's requests: " + why), error};
        default:
            return Failure{"cannot open " + node + ": " + why, error};
    }
}

std::vector<Subdevice> Subdevices(const ComediCalls& calls, comedi_t* device) {
    // A negative count, as for a failed query, skips the loop like 0 does, and the empty list is
    // then refused by ChooseChips.
    int count = calls.getNSubdevices(device);
    std::vector<Subdevice> subdevices;
    for (int s = 0; s < count; ++s) {
        auto index = static_cast<unsigned>(s);
        subdevices.push_back(
            {calls.getSubdeviceType(device, index), calls.getNChannels(device, index)});
    }
    return subdevices;
}

// The two subdevices for channels 1 and 2: the setting's, or the device's first two 8255s.
// `device` names the device for messages.
Result<std::array<unsigned, 2>> ChooseChips(const ComediSetting& setting,
                                            const std::vector<Subdevice>& subdevices,
                                            const std::string& device) {
    // Subdevices named in the setting are used as given or refused; there is no falling back to
    // the search below.
    if (setting.subdevices) {
        for (unsigned s : *setting.subdevices) {
            // This must come before the indexing that follows: with 3 subdevices, the numbers 0 to
            // 2 pass.
            if (s >= subdevices.size()) {
                return Failure{device + " has no subdevice " + std::to_string(s) + "; " +
                               SubdeviceList(subdevices)};
            }
            if (!subdevices[s].IsChip()) {
                return Failure{"subdevice " + std::to_string(s) + " of " + device + " is " +
                               subdevices[s].Text() + ", not digital I/O of 24 lines (one 8255); " +
                               SubdeviceList(subdevices)};
            }
        }
        return *setting.subdevices;
    }
    std::vector<unsigned> chips;
    for (size_t s = 0; s < subdevices.size(); ++s) {
        if (subdevices[s].IsChip()) {
            chips.push_back(static_cast<unsigned>(s));
        }
    }
    if (chips.size() < 2) {
        return Failure{device + " has " + std::to_string(chips.size()) + " digital I/O subdevice" +
                       (chips.size() == 1 ? "" : "s") +
                       " of 24 lines, and the card needs two, one for each 8255; " +
                       SubdeviceList(subdevices)};
    }
    // Ascending order decides the channels: if subdevices 1, 2 and 4 are chips, channel 1 gets 1,
    // channel 2 gets 2, and 4 is left alone.
    return std::array<unsigned, 2>{chips[0], chips[1]};
}

// The lock on subdevice `s` was refused: busy (another program holds it), or another reason.
Failure LockRefused(unsigned s, const std::string& device, const std::string& node, int error,
                    const std::string& why) {
    std::string which = "subdevice " + std::to_string(s) + " of " + device;
    if (error == EBUSY) {
        return Failure{which + " is busy (" + why +
                           "): another program has it locked or runs a command on it; end that "
                           "program first (fuser -v " +
                           node + " shows which)",
                       error};
    }
    return Failure{"cannot lock " + which + ": " + why, error};
}

// Locks the two subdevices, so that no other program steps them meanwhile.
std::optional<Failure> LockChips(OpenedDevice& opened, const std::array<unsigned, 2>& chips,
                                 const std::string& device, const std::string& node) {
    for (unsigned s : chips) {
        if (opened.calls.lock(opened.device, s) != 0) {
            // Fetched before anything else is called on the device, as a later failure would
            // replace the number.
            int error = opened.calls.errnum();
            return LockRefused(s, device, node, error, opened.calls.strerror(error));
        }
        // Noted only after the lock is held, since the destructor unlocks whatever is listed here.
        opened.locked.push_back(s);
    }
    return std::nullopt;
}

}  // namespace

std::string ComediAccessAdvice(const std::string& node, const NodeInfo& info,
                               const std::string& why) {
    std::string text = "cannot open " + node + " (" + why + "): it is " + ModeText(info.mode) +
                       " " + info.owner + ":" + info.group;
    // Joining the group helps only if it has both read and write (octal 060), as the card is
    // opened for both. Mode 0660 with group iocard gets this advice; 0640, or group root, gets the
    // udev rule below.
    if (info.group != "root" && (info.mode & 060) == 060) {
        return text + ", and this user is not in the group " + info.group +
               "; add yourself with sudo adduser $USER " + info.group +
               ", then log out and in again";
    }
    return text +
           "; Debian's comedilib (libcomedi0) gives Comedi nodes to the group iocard with mode "
           "0660 through its udev rule: install it (sudo apt-get install libcomedi0; sudo "
           "udevadm trigger), then add yourself with sudo adduser $USER iocard, and log out and "
           "in again";
}

// The device type is tested first because the major number means something only for a character
// device; NodeInfo's stays 0 otherwise.
std::optional<Failure> NotAComediNode(const std::string& node, const NodeInfo& info) {
    if (!info.characterDevice) {
        return Failure{NotComedi(node, "not a character device; it was not opened")};
    }
    if (info.major != COMEDI_MAJOR) {
        return Failure{NotComedi(node, "a character device of major number " +
                                           std::to_string(info.major) + "; it was not opened")};
    }
    return std::nullopt;
}

// Takes no locks, and the device is closed again on return. An answer of 0 means it opened but has
// no such subdevice, unlike -1.
int CountChipSubdevices(const ComediCalls& calls, const std::string& node) {
    OpenedDevice opened{calls, calls.open(node.c_str()), {}};
    if (!opened.device) {
        return -1;
    }
    int chips = 0;
    for (const Subdevice& subdevice : Subdevices(calls, opened.device)) {
        chips += subdevice.IsChip();
    }
    return chips;
}

// The caller must have checked that settings.card is set, as it is dereferenced at once.
CardAccess PrepareComediCard(const PortSettings& settings, const ComediCalls& calls) {
    const std::string prefix = "KIVLIB_CARD=" + ShownSetting(*settings.card) + ": ";
    Result<ComediSetting> parsed = ParseComediSetting(*settings.card);
    if (!parsed.ok()) {
        return CardNotFound(prefix + parsed.error);
    }
    // An empty KIVLIB_PORTS counts as unset and gives no warning.
    if (settings.ports && !settings.ports->empty()) {
        ReportOnStderr("warning: KIVLIB_PORTS=" + ShownSetting(*settings.ports) +
                       " is ignored: a Comedi card is reached through its kernel driver");
    }
    const ComediSetting& setting = *parsed.value;
    Result<NodeInfo> node = InspectNode(calls, setting);
    if (!node.ok()) {
        return CardNotFound(prefix + node.error);
    }
    OpenedDevice opened{calls, calls.open(setting.node.c_str()), {}};
    if (!opened.device) {
        // A node this user may not open leaves port access closed; the rest, the card not found.
        Failure refused = OpenRefusal(calls, setting, *node.value);
        return refused.errnum == EACCES || refused.errnum == EPERM
                   ? FailedToOpen(prefix + refused.error)
                   : CardNotFound(prefix + refused.error);
    }
    // The kernel's names, shown as /proc/comedi's are.
    const std::string device = setting.node + " (driver " +
                               ShownSetting(calls.driverName(opened.device)) + ", board " +
                               ShownSetting(calls.boardName(opened.device)) + ")";
    Result<std::array<unsigned, 2>> chips =
        ChooseChips(setting, Subdevices(calls, opened.device), device);
    if (!chips.ok()) {
        return CardNotFound(prefix + chips.error);
    }
    if (std::optional<Failure> refused = LockChips(opened, *chips.value, device, setting.node)) {
        return FailedToOpen(prefix + refused->error);
    }
    const std::array<unsigned, 2> chosen = *chips.value;
    // The range in the text includes its last port, hence the - 1: offsets 0 to 7 show as 0x300 to
    // 0x307. Release empties `opened`, so from here the ComediCard alone unlocks and closes the
    // device.
    CardAccess found = CardFound(
        CardKind::Hardware, kComediCardBase,
        "Comedi device " + device + ", subdevices " + std::to_string(chosen[0]) + " and " +
            std::to_string(chosen[1]) + ", reached through comedilib; its ports are shown at " +
            HexPort(kComediCardBase) + "-" + HexPort(kComediCardBase + kCardPortCount - 1u),
        std::make_unique<ComediCard>(calls, opened.Release(), setting.node, chosen));
    found.throughKernelDriver = true;
    return found;
}
