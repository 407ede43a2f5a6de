#include "card/comedi/comedi_card.h"

#include <comedilib.h>

#include <utility>

#include "card/i8255.h"
#include "card/messages.h"
#include "card/stderr_report.h"

namespace {

// The 24 lines of one subdevice, each of them.
constexpr unsigned kChipLineMask = (1u << kComediChipLines) - 1;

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
    int chip = offset / i8255::kRegisters;
    int reg = offset % i8255::kRegisters;
    if (reg == i8255::kControl) {
        return i8255::kControlReads;
    }
    unsigned bits = 0;
    if (calls_.dioBitfield2(device_, subdevices_[chip], 0, &bits, 0) != 0) {
        Fail("comedi_dio_bitfield2", chip);
    }
    return static_cast<uint8_t>(bits >> (8 * reg));
}

void ComediCard::Out(int offset, uint8_t value) {
    int chip = offset / i8255::kRegisters;
    int reg = offset % i8255::kRegisters;
    if (reg == i8255::kControl) {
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
    const i8255::ControlWord decoded = i8255::DecodeControlWord(word);
    if (decoded.kind == i8255::ControlWord::Kind::BitSetReset) {
        const unsigned line = i8255::kPortGroups[2].firstLine + static_cast<unsigned>(decoded.line);
        WriteLines(chip, 1u << line, decoded.level ? 1u << line : 0u);
        return;
    }
    if (decoded.kind == i8255::ControlWord::Kind::RefusedMode) {
        // Comedi's 8255 driver runs its chips in mode 0 only.
        if (!modeRefusalReported_) {
            modeRefusalReported_ = true;
            ReportOnStderr("refused the control word " + Hex(word, 2) + " for " + node_ +
                           " subdevice " + std::to_string(subdevices_[chip]) +
                           ": modes 1 and 2 cannot be set through Comedi, and nothing was "
                           "written (reported once)");
        }
        return;
    }
    // One instruction list: the four groups' directions, then every latch cleared, as the
    // chip's mode set clears them. The driver keeps its own copy of the latches and writes a
    // whole port from it when one line changes, so the copy must agree with the chip. Each
    // INSN_CONFIG on one channel sets the direction of that channel's whole port group.
    constexpr size_t kGroups = i8255::kPortGroups.size();
    std::array<comedi_insn, kGroups + 1> insns{};
    std::array<std::array<lsampl_t, 2>, kGroups + 1> data{};
    for (size_t i = 0; i < kGroups; ++i) {
        data[i][0] = decoded.input[i] ? INSN_CONFIG_DIO_INPUT : INSN_CONFIG_DIO_OUTPUT;
        insns[i].insn = INSN_CONFIG;
        insns[i].n = 1;
        insns[i].data = data[i].data();
        insns[i].subdev = subdevices_[chip];
        insns[i].chanspec = CR_PACK(i8255::kPortGroups[i].firstLine, 0, 0);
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
