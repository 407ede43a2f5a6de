// A Comedi device for tests, made of the simulated card's two 8255s and its cable. It answers
// comedilib's calls as the kernel's Comedi 8255 driver does: a configuration instruction sets
// the direction of one port group and writes the whole control word to the chip; a bits
// instruction updates the driver's copy of the latches, writes each port it touches from that
// copy, and reads all three ports back. The chips themselves are reached through their
// registers, as the driver reaches them.
#pragma once

#include <comedilib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "card/card_io.h"
#include "card/comedi/comedi_calls.h"
#include "card/port_library.h"
#include "card/sim/simulated_card.h"

struct FakeSubdevice {
    int type = COMEDI_SUBD_DIO;
    int channels = 24;
    int chip = -1;                 // the simulated chip behind an 8255 subdevice
    bool lockedElsewhere = false;  // another program holds it
    // The driver's state: which lines are outputs, and its copy of the latches.
    unsigned ioBits = 0;
    unsigned state = 0;
    bool locked = false;
};

inline FakeSubdevice ChipSubdevice(int chip) {
    FakeSubdevice s;
    s.chip = chip;
    return s;
}

class FakeComedi {
  public:
    explicit FakeComedi(const std::vector<CableFault>& faults = {}) : chips(faults) {}
    // A port library installed on this device holds its calls: it goes first.
    ~FakeComedi() { ResetPortLibrary(); }
    FakeComedi(const FakeComedi&) = delete;
    FakeComedi& operator=(const FakeComedi&) = delete;

    // How the device answers.
    std::string node = "/dev/comedi0";  // the one node that exists
    NodeInfo nodeInfo{true, COMEDI_MAJOR, 0660, "root", "iocard"};
    int openErrno = 0;
    std::string driver = "8255";
    std::string board = "8255";
    std::vector<FakeSubdevice> subdevices{ChipSubdevice(0), ChipSubdevice(1)};
    int failErrno = 0;       // > 0: every instruction fails with it
    int devconfigErrno = 0;  // > 0: COMEDI_DEVCONFIG fails with it
    SimulatedCard chips;

    // What was done to it. `log` names every call; the benchmark turns it off.
    bool logging = true;
    std::vector<std::string> log;
    long insnListCalls = 0;
    long bitfieldCalls = 0;
    bool isOpen = false;

    // Calls that reached the card's registers (instructions), as opposed to the queries.
    long AccessCalls() const { return insnListCalls + bitfieldCalls; }
    bool AnyLocked() const {
        for (const auto& s : subdevices) {
            if (s.locked) {
                return true;
            }
        }
        return false;
    }

    ComediCalls Calls() {
        ComediCalls c;
        c.inspectNode = [this](const std::string& path) -> Result<NodeInfo> {
            Note("stat " + path);
            if (path != node) {
                return Failure{std::strerror(ENOENT), ENOENT};
            }
            return nodeInfo;
        };
        c.open = [this](const char* path) -> comedi_t* {
            Note(std::string("open ") + path);
            if (openErrno != 0 || path != node) {
                lastErrno_ = openErrno != 0 ? openErrno : ENOENT;
                return nullptr;
            }
            isOpen = true;
            return Handle();
        };
        c.close = [this](comedi_t* device) {
            Note("close");
            Check(device);
            isOpen = false;
            return 0;
        };
        c.lock = [this](comedi_t* device, unsigned s) {
            Note("lock " + std::to_string(s));
            Check(device);
            if (s >= subdevices.size()) {
                return Fail(EINVAL);
            }
            if (subdevices[s].lockedElsewhere) {
                return Fail(EBUSY);
            }
            subdevices[s].locked = true;
            return 0;
        };
        c.unlock = [this](comedi_t* device, unsigned s) {
            Note("unlock " + std::to_string(s));
            Check(device);
            if (s >= subdevices.size() || !subdevices[s].locked) {
                return Fail(EINVAL);
            }
            subdevices[s].locked = false;
            return 0;
        };
        c.getNSubdevices = [this](comedi_t* device) {
            Check(device);
            return static_cast<int>(subdevices.size());
        };
        c.getSubdeviceType = [this](comedi_t* device, unsigned s) {
            Check(device);
            return s < subdevices.size() ? subdevices[s].type : Fail(EINVAL);
        };
        c.getNChannels = [this](comedi_t* device, unsigned s) {
            Check(device);
            return s < subdevices.size() ? subdevices[s].channels : Fail(EINVAL);
        };
        c.driverName = [this](comedi_t*) { return driver; };
        c.boardName = [this](comedi_t*) { return board; };
        c.doInsnList = [this](comedi_t* device, comedi_insnlist* list) {
            Check(device);
            ++insnListCalls;
            std::string text = "insnlist";
            int done = 0;
            for (unsigned i = 0; i < list->n_insns; ++i) {
                if (!Instruction(list->insns[i], text)) {
                    break;
                }
                ++done;
            }
            Note(text);
            return done == 0 && list->n_insns > 0 ? -1 : done;
        };
        c.dioBitfield2 = [this](comedi_t* device, unsigned s, unsigned mask, unsigned* bits,
                                unsigned base) {
            Check(device);
            ++bitfieldCalls;
            if (logging) {
                char text[96];
                std::snprintf(text, sizeof text, "bitfield2 %u mask %06x bits %06x base %u", s,
                              mask, *bits, base);
                Note(text);
            }
            if (s >= subdevices.size() || subdevices[s].type != COMEDI_SUBD_DIO) {
                return Fail(EINVAL);
            }
            lsampl_t data[2] = {mask, *bits};
            comedi_insn insn{};
            insn.insn = INSN_BITS;
            insn.n = 2;
            insn.data = data;
            insn.subdev = s;
            insn.chanspec = CR_PACK(base, 0, 0);
            std::string ignored;
            if (!Instruction(insn, ignored)) {
                return -1;
            }
            *bits = data[1];
            return 0;
        };
        c.devconfig = [this](int, comedi_devconfig* config) {
            if (config == nullptr) {
                Note("detach");
            } else {
                Note(std::string("devconfig ") + config->board_name + " " +
                     std::to_string(config->options[0]) + "," + std::to_string(config->options[1]));
            }
            if (devconfigErrno != 0) {
                errno = devconfigErrno;
                return -1;
            }
            return 0;
        };
        c.errnum = [this] { return lastErrno_; };
        c.strerror = [](int error) { return std::string(std::strerror(error)); };
        return c;
    }

  private:
    comedi_t* Handle() { return reinterpret_cast<comedi_t*>(this); }
    void Check(comedi_t* device) {
        if (device != Handle() || !isOpen) {
            std::fprintf(stderr, "fake Comedi: a call on a device that is not open\n");
            std::abort();
        }
    }
    void Note(std::string text) {
        if (logging) {
            log.push_back(std::move(text));
        }
    }
    int Fail(int error) {
        lastErrno_ = error;
        return -1;
    }

    // The chip's register as the driver's io callback reaches it: the card offset.
    static int Register(const FakeSubdevice& s, int reg) {
        return i8255::kRegisters * s.chip + reg;
    }

    // Carries out one instruction as the kernel would; false with the error recorded when it
    // is refused.
    bool Instruction(comedi_insn& insn, std::string& text) {
        if (failErrno != 0) {
            Fail(failErrno);
            return false;
        }
        if (insn.subdev >= subdevices.size()) {
            Fail(EINVAL);
            return false;
        }
        FakeSubdevice& s = subdevices[insn.subdev];
        if (s.lockedElsewhere || s.chip < 0) {
            Fail(s.lockedElsewhere ? EACCES : EINVAL);
            return false;
        }
        unsigned channel = CR_CHAN(insn.chanspec);
        char part[80];
        if (insn.insn == INSN_CONFIG && insn.n >= 1 &&
            (insn.data[0] == INSN_CONFIG_DIO_INPUT || insn.data[0] == INSN_CONFIG_DIO_OUTPUT)) {
            uint32_t group = 0;
            for (const i8255::PortGroup& g : i8255::kPortGroups) {
                group = channel < 24 && (g.lines >> channel & 1u) ? g.lines : group;
            }
            s.ioBits =
                insn.data[0] == INSN_CONFIG_DIO_OUTPUT ? s.ioBits | group : s.ioBits & ~group;
            uint8_t word = i8255::kModeSet;
            for (const i8255::PortGroup& g : i8255::kPortGroups) {
                word |= (s.ioBits & g.lines) ? 0 : g.inputBit;
            }
            chips.Out(Register(s, kControlOffset), word);
            std::snprintf(part, sizeof part, " %u:config %u %s", insn.subdev, channel,
                          insn.data[0] == INSN_CONFIG_DIO_OUTPUT ? "out" : "in");
        } else if (insn.insn == INSN_BITS && insn.n == 2) {
            // The core moves a base channel into the mask for subdevices of 32 lines or fewer.
            unsigned shift = static_cast<unsigned>(s.channels) <= 32 ? channel : 0;
            unsigned mask = insn.data[0] << shift;
            unsigned bits = insn.data[1] << shift;
            std::snprintf(part, sizeof part, " %u:bits %06x=%06x", insn.subdev, mask, bits);
            if (mask != 0) {
                s.state = (s.state & ~mask) | (bits & mask);
                for (int port = 0; port < 3; ++port) {
                    if (mask >> (8 * port) & 0xFF) {
                        chips.Out(Register(s, port), static_cast<uint8_t>(s.state >> (8 * port)));
                    }
                }
            }
            unsigned read = 0;
            for (int port = 0; port < 3; ++port) {
                read |= static_cast<unsigned>(chips.In(Register(s, port))) << (8 * port);
            }
            insn.data[1] = read >> shift;
        } else {
            Fail(EINVAL);
            return false;
        }
        if (logging) {
            text += part;
        }
        return true;
    }

    int lastErrno_ = 0;
};
