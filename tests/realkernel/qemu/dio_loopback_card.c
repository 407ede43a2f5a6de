/*
 * dio-loopback-card: a 48-line digital I/O card on the ISA bus, two 8255s at iobase and
 * iobase + 4 joined line for line by a loop-back cable, for the dio-loopback real-kernel suite.
 *
 * Copyright (c) 2026 the dio-loopback developers
 *
 * This file is built into QEMU, so it is under QEMU's terms: it is free software; you can
 * redistribute it and/or modify it under the terms of the GNU General Public License as
 * published by the Free Software Foundation; either version 2 of the License, or (at your
 * option) any later version. It is distributed in the hope that it will be useful, but WITHOUT
 * ANY WARRANTY; without even the implied warranty of MERCHANTABILITY or FITNESS FOR A
 * PARTICULAR PURPOSE. See the GNU General Public License for more details.
 *
 * The chips answer as the project's simulated chip does (card/sim/chip_8255.cpp): mode 0 and
 * bit set/reset only (a mode-set word asking for mode 1 or 2 is refused and the chip keeps its
 * mode), an output bit reads its latch and an input bit its pin, a mode set clears the
 * latches, and the control register reads 0xff. The cable is card/sim/cable.cpp's: nets of
 * pins, a driven net the AND of its drivers, an undriven one high through the pull-ups, and
 * the same faults in the same text form:
 *
 *   -device dio-loopback-card,iobase=0x300,faults=open=5,,short=8+9
 *
 * (QEMU's option syntax doubles a comma inside a value). counts=FILE keeps the number of port
 * reads and writes the guest made in FILE, rewritten after every access, so the suite can count
 * what a program or a kernel driver costs in accesses.
 */

#include "qemu/osdep.h"
#include "hw/isa/isa.h"
#include "hw/qdev-properties.h"
#include "qapi/error.h"
#include "qemu/log.h"
#include "qemu/module.h"
#include "qom/object.h"

#define TYPE_DIO_LOOPBACK_CARD "dio-loopback-card"
OBJECT_DECLARE_SIMPLE_TYPE(DioLoopbackCardState, DIO_LOOPBACK_CARD)

enum {
    LINES = 24,         /* lines of one chip, in channel-word bit order */
    PINS = 2 * LINES,   /* chip 1's lines 0..23, then chip 2's */
    PORTS = 8,
};

/* The 8255's control word. */
enum {
    CW_MODE_SET = 0x80,
    CW_GROUP_A_MODE = 0x60,
    CW_PORT_A_INPUT = 0x10,
    CW_PORT_C_UPPER_INPUT = 0x08,
    CW_GROUP_B_MODE = 0x04,
    CW_PORT_B_INPUT = 0x02,
    CW_PORT_C_LOWER_INPUT = 0x01,
    CW_BIT_SELECT = 0x0e,
    CW_BIT_LEVEL = 0x01,
    REG_CONTROL = 3,
};

typedef struct Chip8255 {
    uint8_t control;
    uint8_t latch[3];
} Chip8255;

typedef enum FaultKind { FAULT_OPEN, FAULT_STUCK0, FAULT_STUCK1, FAULT_SHORT, FAULT_SWAP } FaultKind;

typedef struct CableFault {
    FaultKind kind;
    int line;
    int partner; /* the second line of a short or a swap, else -1 */
} CableFault;

struct DioLoopbackCardState {
    ISADevice parent_obj;

    uint32_t iobase;
    char *faults;
    char *counts;

    MemoryRegion io;
    Chip8255 chip[2];
    int net_of[PINS];
    int8_t forced[PINS]; /* per net: -1 free, 0 or 1 held by a stuck line */
    int nets;
    uint64_t reads;
    uint64_t writes;
    int counts_fd;
};

static const struct {
    const char *name;
    FaultKind kind;
    bool paired;
} fault_names[] = {
    { "open", FAULT_OPEN, false },   { "stuck0", FAULT_STUCK0, false },
    { "stuck1", FAULT_STUCK1, false }, { "short", FAULT_SHORT, true },
    { "swap", FAULT_SWAP, true },
};

/* The chip. */

static uint32_t chip_output_mask(const Chip8255 *chip)
{
    uint32_t mask = 0;

    if (!(chip->control & CW_PORT_A_INPUT)) {
        mask |= 0x0000ff;
    }
    if (!(chip->control & CW_PORT_B_INPUT)) {
        mask |= 0x00ff00;
    }
    if (!(chip->control & CW_PORT_C_LOWER_INPUT)) {
        mask |= 0x0f0000;
    }
    if (!(chip->control & CW_PORT_C_UPPER_INPUT)) {
        mask |= 0xf00000;
    }
    return mask;
}

static uint32_t chip_latch_word(const Chip8255 *chip)
{
    return chip->latch[0] | (chip->latch[1] << 8) | (chip->latch[2] << 16);
}

static void chip_reset(Chip8255 *chip)
{
    chip->control = CW_MODE_SET | CW_PORT_A_INPUT | CW_PORT_C_UPPER_INPUT | CW_PORT_B_INPUT |
                    CW_PORT_C_LOWER_INPUT; /* power-on: every port an input */
    memset(chip->latch, 0, sizeof(chip->latch));
}

static void chip_write(Chip8255 *chip, int number, int reg, uint8_t value)
{
    int bit;

    if (reg != REG_CONTROL) {
        /* An input port's latch still takes the write; only its output buffer is off. */
        chip->latch[reg] = value;
        return;
    }
    if (value & CW_MODE_SET) {
        if ((value & CW_GROUP_A_MODE) || (value & CW_GROUP_B_MODE)) {
            qemu_log_mask(LOG_GUEST_ERROR,
                          "%s: chip %d: mode-set word 0x%02x asks for mode 1 or 2, which this "
                          "card does not model (only mode 0); the word was refused\n",
                          TYPE_DIO_LOOPBACK_CARD, number, value);
            return;
        }
        chip->control = value;
        memset(chip->latch, 0, sizeof(chip->latch));
        return;
    }
    bit = (value & CW_BIT_SELECT) >> 1;
    if (value & CW_BIT_LEVEL) {
        chip->latch[2] |= 1u << bit;
    } else {
        chip->latch[2] &= ~(1u << bit);
    }
}

/* The cable. */

static int find_root(int *parent, int pin)
{
    while (parent[pin] != pin) {
        parent[pin] = parent[parent[pin]];
        pin = parent[pin];
    }
    return pin;
}

static void join(int *parent, int a, int b)
{
    parent[find_root(parent, a)] = find_root(parent, b);
}

static void cable_build(DioLoopbackCardState *s, const CableFault *faults, int count)
{
    int far_end[LINES], parent[PINS], root_to_net[PINS];
    bool cut[LINES] = { false };
    int line, pin, i;

    /* Wire i joins chip 1's line i to chip 2's line i, except where a fault says otherwise. */
    for (line = 0; line < LINES; line++) {
        far_end[line] = line;
    }
    for (i = 0; i < count; i++) {
        if (faults[i].kind == FAULT_SWAP) {
            far_end[faults[i].line] = faults[i].partner;
            far_end[faults[i].partner] = faults[i].line;
        } else if (faults[i].kind == FAULT_OPEN) {
            cut[faults[i].line] = true;
        }
    }
    for (pin = 0; pin < PINS; pin++) {
        parent[pin] = pin;
        root_to_net[pin] = -1;
    }
    for (line = 0; line < LINES; line++) {
        if (!cut[line]) {
            join(parent, line, LINES + far_end[line]);
        }
    }
    /* A short bridges both wires whole; a cut wire is bridged on chip 1's side. */
    for (i = 0; i < count; i++) {
        if (faults[i].kind == FAULT_SHORT) {
            join(parent, faults[i].line, faults[i].partner);
        }
    }
    s->nets = 0;
    for (pin = 0; pin < PINS; pin++) {
        int root = find_root(parent, pin);

        if (root_to_net[root] < 0) {
            root_to_net[root] = s->nets++;
        }
        s->net_of[pin] = root_to_net[root];
    }
    for (pin = 0; pin < PINS; pin++) {
        s->forced[pin] = -1;
    }
    for (i = 0; i < count; i++) {
        if (faults[i].kind == FAULT_STUCK0 || faults[i].kind == FAULT_STUCK1) {
            int8_t level = faults[i].kind == FAULT_STUCK1 ? 1 : 0;

            /* A stuck line is held at the wire, so both of its ends see the level. */
            s->forced[s->net_of[faults[i].line]] = level;
            s->forced[s->net_of[LINES + far_end[faults[i].line]]] = level;
        }
    }
}

/* The levels at one chip's 24 pins. */
static uint32_t cable_pins(const DioLoopbackCardState *s, int chip)
{
    int8_t level[PINS];
    uint32_t pins = 0;
    int c, line, net;

    /* A driven net is the AND of its drivers (a low output wins); an undriven one reads high. */
    memset(level, 1, sizeof(level));
    for (c = 0; c < 2; c++) {
        uint32_t outputs = chip_output_mask(&s->chip[c]);
        uint32_t latches = chip_latch_word(&s->chip[c]);

        for (line = 0; line < LINES; line++) {
            if ((outputs >> line & 1) && !(latches >> line & 1)) {
                level[s->net_of[c * LINES + line]] = 0;
            }
        }
    }
    for (net = 0; net < s->nets; net++) {
        if (s->forced[net] >= 0) {
            level[net] = s->forced[net];
        }
    }
    for (line = 0; line < LINES; line++) {
        pins |= (uint32_t)level[s->net_of[chip * LINES + line]] << line;
    }
    return pins;
}

/* The faults' text form, as the simulated card takes it. */

/* A line as the lines are named: plain decimal digits, no sign, no leading zero, 0 to 23. */
static bool parse_line(const char *text, size_t length, int *line)
{
    size_t i;

    if (length == 0 || length > 2 || (length == 2 && text[0] == '0')) {
        return false;
    }
    for (i = 0; i < length; i++) {
        if (!g_ascii_isdigit(text[i])) {
            return false;
        }
    }
    *line = length == 1 ? text[0] - '0' : (text[0] - '0') * 10 + (text[1] - '0');
    return *line < LINES;
}

static bool touches(const CableFault *fault, int line)
{
    return fault->line == line || fault->partner == line;
}

static bool parse_faults(const char *text, CableFault *faults, int *count, Error **errp)
{
    const char *part = text;

    *count = 0;
    for (;;) {
        const char *end = strchr(part, ',');
        size_t length = end ? (size_t)(end - part) : strlen(part);
        const char *equals = memchr(part, '=', length);
        g_autofree char *shown = g_strndup(part, length);
        CableFault fault = { FAULT_OPEN, -1, -1 };
        bool known = false;
        size_t i;
        int k;

        if (length == 0) {
            error_setg(errp, "cable fault \"%s\": empty item", shown);
            return false;
        }
        if (!equals) {
            error_setg(errp, "cable fault \"%s\": expected KIND=LINE", shown);
            return false;
        }
        for (i = 0; i < ARRAY_SIZE(fault_names); i++) {
            if (strlen(fault_names[i].name) == (size_t)(equals - part) &&
                strncmp(fault_names[i].name, part, equals - part) == 0) {
                fault.kind = fault_names[i].kind;
                known = true;
                break;
            }
        }
        if (!known) {
            error_setg(errp, "cable fault \"%s\": unknown fault kind", shown);
            return false;
        }
        {
            const char *value = equals + 1;
            size_t value_length = part + length - value;
            const char *plus = memchr(value, '+', value_length);

            if (fault_names[i].paired) {
                if (!plus || !parse_line(value, plus - value, &fault.line) ||
                    !parse_line(plus + 1, value + value_length - plus - 1, &fault.partner)) {
                    error_setg(errp, "cable fault \"%s\": expected two lines N+M, each 0 to 23",
                               shown);
                    return false;
                }
                if (fault.line == fault.partner) {
                    error_setg(errp, "cable fault \"%s\": a line cannot pair with itself", shown);
                    return false;
                }
            } else if (!parse_line(value, value_length, &fault.line)) {
                error_setg(errp, "cable fault \"%s\": expected one line, 0 to 23", shown);
                return false;
            }
        }
        /* Several shorts may join into one group; other faults sharing a line are refused. */
        for (k = 0; k < *count; k++) {
            const CableFault *other = &faults[k];
            bool same = other->kind == fault.kind && other->line == fault.line &&
                        other->partner == fault.partner;
            bool both_shorts = other->kind == FAULT_SHORT && fault.kind == FAULT_SHORT;

            if (!same && !both_shorts &&
                (touches(other, fault.line) || (fault.partner >= 0 && touches(other, fault.partner)))) {
                error_setg(errp, "cable fault \"%s\": a line already has another fault", shown);
                return false;
            }
        }
        if (*count == PINS) {
            error_setg(errp, "cable faults: more than %d", PINS);
            return false;
        }
        faults[(*count)++] = fault;
        if (!end) {
            return true;
        }
        part = end + 1;
    }
}

/* The bus. */

static void count_access(DioLoopbackCardState *s, bool write)
{
    char line[64];
    int length;

    if (write) {
        s->writes++;
    } else {
        s->reads++;
    }
    if (s->counts_fd < 0) {
        return;
    }
    /* Fixed width, written whole at the start: a reader never sees half a line. */
    length = snprintf(line, sizeof(line), "reads %20" PRIu64 " writes %20" PRIu64 "\n", s->reads,
                      s->writes);
    if (pwrite(s->counts_fd, line, length, 0) != length) {
        qemu_log_mask(LOG_UNIMP, "%s: cannot update the counts file %s\n",
                      TYPE_DIO_LOOPBACK_CARD, s->counts);
    }
}

static uint64_t card_read(void *opaque, hwaddr addr, unsigned size)
{
    DioLoopbackCardState *s = opaque;
    int chip = addr / 4, reg = addr % 4;
    uint32_t outputs, word;

    count_access(s, false);
    if (reg == REG_CONTROL) {
        /* The 8255's control register cannot be read; the floating bus reads high. */
        return 0xff;
    }
    /* Output bits read their latch, input bits their pins; port C may be split. */
    outputs = chip_output_mask(&s->chip[chip]);
    word = (chip_latch_word(&s->chip[chip]) & outputs) | (cable_pins(s, chip) & ~outputs);
    return (word >> (8 * reg)) & 0xff;
}

static void card_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    DioLoopbackCardState *s = opaque;

    count_access(s, true);
    chip_write(&s->chip[addr / 4], (int)(addr / 4) + 1, addr % 4, value);
}

static const MemoryRegionOps card_ops = {
    .read = card_read,
    .write = card_write,
    /* The card is 8 bits wide: a wider access reaches it as single bytes. */
    .impl.min_access_size = 1,
    .impl.max_access_size = 1,
    .valid.min_access_size = 1,
    .valid.max_access_size = 4,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

static void card_realize(DeviceState *dev, Error **errp)
{
    DioLoopbackCardState *s = DIO_LOOPBACK_CARD(dev);
    CableFault faults[PINS];
    int count = 0;

    if (s->iobase > 0x10000 - PORTS) {
        error_setg(errp, "iobase 0x%x: the card's eight ports must lie below 0x10000", s->iobase);
        return;
    }
    if (s->faults && *s->faults && !parse_faults(s->faults, faults, &count, errp)) {
        error_append_hint(errp, "valid forms: open=N, stuck0=N, stuck1=N, short=N+M, swap=N+M "
                                "(N, M lines 0 to 23), separated by doubled commas\n");
        return;
    }
    cable_build(s, faults, count);
    s->counts_fd = -1;
    if (s->counts && *s->counts) {
        s->counts_fd = qemu_create(s->counts, O_WRONLY | O_TRUNC, 0644, errp);
        if (s->counts_fd < 0) {
            return;
        }
    }
    chip_reset(&s->chip[0]);
    chip_reset(&s->chip[1]);
    memory_region_init_io(&s->io, OBJECT(dev), &card_ops, s, TYPE_DIO_LOOPBACK_CARD, PORTS);
    memory_region_add_subregion(isa_address_space_io(ISA_DEVICE(dev)), s->iobase, &s->io);
}

static void card_reset(DeviceState *dev)
{
    DioLoopbackCardState *s = DIO_LOOPBACK_CARD(dev);

    chip_reset(&s->chip[0]);
    chip_reset(&s->chip[1]);
}

static Property card_properties[] = {
    DEFINE_PROP_UINT32("iobase", DioLoopbackCardState, iobase, 0x300),
    DEFINE_PROP_STRING("faults", DioLoopbackCardState, faults),
    DEFINE_PROP_STRING("counts", DioLoopbackCardState, counts),
    DEFINE_PROP_END_OF_LIST(),
};

static void card_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->realize = card_realize;
    dc->reset = card_reset;
    dc->desc = "48-line digital I/O card: two 8255s and a loop-back cable";
    device_class_set_props(dc, card_properties);
    set_bit(DEVICE_CATEGORY_MISC, dc->categories);
}

static const TypeInfo card_info = {
    .name = TYPE_DIO_LOOPBACK_CARD,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(DioLoopbackCardState),
    .class_init = card_class_init,
};

static void card_register_types(void)
{
    type_register_static(&card_info);
}

type_init(card_register_types)
