#include "card/comedi/comedi_card.h"

#include <comedilib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "card/card_io.h"
#include "card/stderr_report.h"

namespace {

constexpr int kRegistersPerChip = 4;

// The control word's fields, as the chip decodes them: bit 7 tells a mode set from a bit
// set/reset; a mode set names each group's mode and each port group's direction (card_io.h);
// a bit set/reset names a line of port C and its level.
constexpr uint8_t kGroupAMode = 0x60;
constexpr uint8_t kGroupBMode = 0x04;
constexpr uint8_t kBitSelect = 0x0E;
constexpr uint8_t kBitLevel = 0x01;

// The four port groups of an 8255, as Comedi's 8255 driver configures them: each INSN_CONFIG
// on one channel sets the direction of that channel's whole group.
struct PortGroup {
    unsigned firstChannel;
    uint8_t inputBit;  // the group's direction bit in a mode-set word
};
constexpr std::array<PortGroup, 4> kPortGroups{{
    {0, i8255::kPortAInput},
    {8, i8255::kPortBInput},
    {16, i8255::kPortCLowerInput},
    {20, i8255::kPortCUpperInput},
}};

constexpr unsigned kChipLineMask = (1u << kComediChipLines) - 1;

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

struct Subdevice {
    int type = -1;
    int channels = 0;
    bool IsChip() const { return type == COMEDI_SUBD_DIO && channels == kComediChipLines; }
    std::string Text() const {
        return SubdeviceKind(type) + " (" + std::to_string(channels) +
               (type == COMEDI_SUBD_DIO || type == COMEDI_SUBD_DI || type == COMEDI_SUBD_DO
                    ? " lines)"
                    : " channels)");
    }
};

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

std::string ModeText(mode_t mode) {
    std::string text = "c";
    const char* letters = "rwx";
    for (int bit = 8; bit >= 0; --bit) {
        text += (mode >> bit & 1u) ? letters[(8 - bit) % 3] : '-';
    }
    return text;
}

std::string MissingNode(const ComediSetting& setting) {
    const std::string& node = setting.node;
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

}  // namespace

std::string ComediAccessAdvice(const std::string& node, const NodeInfo& info,
                               const std::string& why) {
    std::string text = "cannot open " + node + " (" + why + "): it is " + ModeText(info.mode) +
                       " " + info.owner + ":" + info.group;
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

namespace {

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
    const ComediCalls& calls;
    comedi_t* device;
    std::vector<unsigned> locked;
    ~OpenedDevice() {
        if (device) {
            for (unsigned s : locked) {
                calls.unlock(device, s);
            }
            calls.close(device);
        }
    }
    comedi_t* Release() { return std::exchange(device, nullptr); }
};

ComediOpen Refusal(std::string error, bool accessRefused = false) {
    ComediOpen open;
    open.error = std::move(error);
    open.accessRefused = accessRefused;
    return open;
}

// The lock on subdevice `s` was refused: busy (another program holds it), or another reason.
ComediOpen LockRefused(unsigned s, const std::string& device, const std::string& node, int error,
                       const std::string& why) {
    std::string which = "subdevice " + std::to_string(s) + " of " + device;
    if (error == EBUSY) {
        return Refusal(which + " is busy (" + why +
                           "): another program has it locked or runs a command on it; end that "
                           "program first (fuser -v " +
                           node + " shows which)",
                       true);
    }
    return Refusal("cannot lock " + which + ": " + why, true);
}

}  // namespace

ComediCard::ComediCard(ComediCalls calls, comedi_t_struct* device, std::string node,
                       std::array<unsigned, 2> subdevices)
    : calls_(std::move(calls)), device_(device), node_(std::move(node)), subdevices_(subdevices) {}

ComediCard::~ComediCard() {
    for (unsigned s : subdevices_) {
        calls_.unlock(device_, s);
    }
    calls_.close(device_);
}

void ComediCard::Fail(const std::string& call, int chip) {
    int error = calls_.errnum();
    EndOnPortFailure(call + " on " + node_ + " subdevice " + std::to_string(subdevices_[chip]) +
                     " failed: " + calls_.strerror(error));
}

uint8_t ComediCard::In(int offset) {
    int chip = offset / kRegistersPerChip;
    int reg = offset % kRegistersPerChip;
    if (reg == kControlOffset) {
        return 0xFF;
    }
    unsigned bits = 0;
    if (calls_.dioBitfield2(device_, subdevices_[chip], 0, &bits, 0) != 0) {
        Fail("comedi_dio_bitfield2", chip);
    }
    return static_cast<uint8_t>(bits >> (8 * reg));
}

void ComediCard::Out(int offset, uint8_t value) {
    int chip = offset / kRegistersPerChip;
    int reg = offset % kRegistersPerChip;
    if (reg == kControlOffset) {
        WriteControl(chip, value);
        return;
    }
    // The port's eight channels alone; the subdevice's other lines keep their state.
    WriteLines(chip, 0xFFu << (8 * reg), static_cast<unsigned>(value) << (8 * reg));
}

void ComediCard::WriteLines(int chip, unsigned mask, unsigned bits) {
    if (calls_.dioBitfield2(device_, subdevices_[chip], mask, &bits, 0) != 0) {
        Fail("comedi_dio_bitfield2", chip);
    }
}

void ComediCard::WriteControl(int chip, uint8_t word) {
    if (!(word & i8255::kModeSet)) {
        // Bit set/reset: one line of port C.
        unsigned line = 16u + ((word & kBitSelect) >> 1);
        WriteLines(chip, 1u << line, (word & kBitLevel) ? 1u << line : 0u);
        return;
    }
    if (word & (kGroupAMode | kGroupBMode)) {
        // Comedi's 8255 driver runs its chips in mode 0 only.
        if (!modeRefusalReported_) {
            modeRefusalReported_ = true;
            char text[48];
            std::snprintf(text, sizeof text, "0x%02x", word);
            ReportOnStderr(std::string("refused the control word ") + text + " for " + node_ +
                           " subdevice " + std::to_string(subdevices_[chip]) +
                           ": modes 1 and 2 cannot be set through Comedi, and nothing was "
                           "written (reported once)");
        }
        return;
    }
    // One instruction list: the four groups' directions, then every latch cleared, as the
    // chip's mode set clears them. The driver keeps its own copy of the latches and writes a
    // whole port from it when one line changes, so the copy must agree with the chip.
    std::array<comedi_insn, kPortGroups.size() + 1> insns{};
    std::array<std::array<lsampl_t, 2>, kPortGroups.size() + 1> data{};
    for (size_t i = 0; i < kPortGroups.size(); ++i) {
        data[i][0] =
            (word & kPortGroups[i].inputBit) ? INSN_CONFIG_DIO_INPUT : INSN_CONFIG_DIO_OUTPUT;
        insns[i].insn = INSN_CONFIG;
        insns[i].n = 1;
        insns[i].data = data[i].data();
        insns[i].subdev = subdevices_[chip];
        insns[i].chanspec = CR_PACK(kPortGroups[i].firstChannel, 0, 0);
    }
    comedi_insn& clear = insns.back();
    data.back() = {kChipLineMask, 0};
    clear.insn = INSN_BITS;
    clear.n = 2;
    clear.data = data.back().data();
    clear.subdev = subdevices_[chip];
    clear.chanspec = CR_PACK(0, 0, 0);
    comedi_insnlist list{static_cast<unsigned>(insns.size()), insns.data()};
    if (calls_.doInsnList(device_, &list) != static_cast<int>(insns.size())) {
        Fail("comedi_do_insnlist", chip);
    }
}

int CountChipSubdevices(const ComediCalls& calls, const std::string& node) {
    OpenedDevice opened{calls, calls.open(node.c_str()), {}};
    if (!opened.device) {
        return -1;
    }
    int chips = 0;
    const int count = calls.getNSubdevices(opened.device);
    for (int s = 0; s < count; ++s) {
        auto index = static_cast<unsigned>(s);
        chips += Subdevice{calls.getSubdeviceType(opened.device, index),
                           calls.getNChannels(opened.device, index)}
                     .IsChip();
    }
    return chips;
}

ComediOpen OpenComediCard(const ComediCalls& calls, const ComediSetting& setting) {
    const std::string& node = setting.node;
    NodeInfo info = calls.inspectNode(node);
    if (info.error == ENOENT) {
        return Refusal(MissingNode(setting));
    }
    if (info.error != 0) {
        return Refusal("cannot look at " + node + ": " + std::strerror(info.error));
    }
    if (!info.characterDevice) {
        return Refusal(NotComedi(node, "not a character device; it was not opened"));
    }
    if (info.major != COMEDI_MAJOR) {
        return Refusal(NotComedi(node, "a character device of major number " +
                                           std::to_string(info.major) + "; it was not opened"));
    }

    OpenedDevice opened{calls, calls.open(node.c_str()), {}};
    if (!opened.device) {
        int error = calls.errnum();
        std::string why = calls.strerror(error);
        switch (error) {
            case ENOENT:
                return Refusal(MissingNode(setting));
            case EACCES:
            case EPERM:
                return Refusal(ComediAccessAdvice(node, info, why), true);
            case ENODEV:
            case ENXIO:
                return Refusal(NotAttached(setting, why));
            case ENOTTY:
            case EINVAL:
                return Refusal(NotComedi(node, "it does not answer Comedi's requests: " + why));
            default:
                return Refusal("cannot open " + node + ": " + why);
        }
    }

    std::string driver = calls.driverName(opened.device);
    std::string board = calls.boardName(opened.device);
    const std::string device = node + " (driver " + driver + ", board " + board + ")";
    int count = calls.getNSubdevices(opened.device);
    std::vector<Subdevice> subdevices;
    for (int s = 0; s < count; ++s) {
        auto index = static_cast<unsigned>(s);
        subdevices.push_back({calls.getSubdeviceType(opened.device, index),
                              calls.getNChannels(opened.device, index)});
    }

    std::array<unsigned, 2> chosen{};
    if (setting.subdevices) {
        chosen = *setting.subdevices;
        for (unsigned s : chosen) {
            if (s >= subdevices.size()) {
                return Refusal(device + " has no subdevice " + std::to_string(s) + "; " +
                               SubdeviceList(subdevices));
            }
            if (!subdevices[s].IsChip()) {
                return Refusal("subdevice " + std::to_string(s) + " of " + device + " is " +
                               subdevices[s].Text() + ", not digital I/O of 24 lines (one 8255); " +
                               SubdeviceList(subdevices));
            }
        }
    } else {
        std::vector<unsigned> chips;
        for (size_t s = 0; s < subdevices.size(); ++s) {
            if (subdevices[s].IsChip()) {
                chips.push_back(static_cast<unsigned>(s));
            }
        }
        if (chips.size() < 2) {
            return Refusal(device + " has " + std::to_string(chips.size()) +
                           " digital I/O subdevice" + (chips.size() == 1 ? "" : "s") +
                           " of 24 lines, and the card needs two, one for each 8255; " +
                           SubdeviceList(subdevices));
        }
        chosen = {chips[0], chips[1]};
    }

    for (unsigned s : chosen) {
        if (calls.lock(opened.device, s) != 0) {
            int error = calls.errnum();
            return LockRefused(s, device, node, error, calls.strerror(error));
        }
        opened.locked.push_back(s);
    }

    ComediOpen open;
    open.described = "Comedi device " + device + ", subdevices " + std::to_string(chosen[0]) +
                     " and " + std::to_string(chosen[1]);
    open.card = std::make_unique<ComediCard>(calls, opened.Release(), node, chosen);
    return open;
}
