# realkernel-qemu-args: @cards
# The emulated card's registers (qemu/dio_loopback_card.c), written and read by root one byte
# at a time through /dev/port, answer as the simulated chip's do:
# - at power-on every port is an input and reads the pull-ups (0xff); the control register
#   reads 0xff whatever was written to it;
# - a mode-set word makes ports outputs whose reads give their latch, and the cable carries the
#   lines to the other chip; a mode set clears the latches;
# - a bit set/reset word changes one bit of port C;
# - a mode-set word asking for mode 1 or 2 is refused: the chip keeps its mode and its latches;
# - the cable's faults act on the lines (0x310: open=5,short=8+9), and the cards at different
#   bases are apart: writing one changes nothing at another;
# - every access is counted by the card.
before=$(card_accesses 0x300)
python3 - <<'EOF' || fail "a register does not answer as the simulated chip's does"
import os, sys

port = os.open("/dev/port", os.O_RDWR)
def out(address, value):
    os.pwrite(port, bytes([value]), address)
def inp(address):
    return os.pread(port, 1, address)[0]
failed = False
def expect(what, address, want):
    global failed
    got = inp(address)
    verdict = "ok" if got == want else "WRONG"
    print(f"   {what}: in 0x{address:x} = 0x{got:02x}, expected 0x{want:02x} {verdict}")
    failed |= got != want

for offset in range(8):
    expect("power-on", 0x300 + offset, 0xFF)
out(0x303, 0x80)  # chip 1 all outputs, chip 2 still all inputs
for offset, value in enumerate((0x5A, 0x00, 0xC3)):
    out(0x300 + offset, value)
    expect("chip 1 output latch", 0x300 + offset, value)
    expect("chip 2 reads the cable", 0x304 + offset, value)
expect("control register", 0x303, 0xFF)
expect("control register", 0x307, 0xFF)
out(0x303, 0x0B)  # bit set: port C bit 5
expect("bit set/reset sets C.5", 0x302, 0xE3)
out(0x303, 0x0E)  # bit reset: port C bit 7
expect("bit set/reset clears C.7", 0x306, 0x63)
out(0x303, 0xA0)  # group A mode 1: refused
expect("mode 1 refused, latch kept", 0x300, 0x5A)
out(0x303, 0x84)  # group B mode 1: refused
expect("mode 1 refused, latch kept", 0x301, 0x00)
out(0x303, 0xC0)  # group A mode 2: refused
expect("mode 2 refused, latch kept", 0x302, 0x63)
out(0x303, 0x80)  # a mode set clears the latches
for offset in range(3):
    expect("latches cleared by a mode set", 0x300 + offset, 0x00)
out(0x303, 0x89)  # port C an input on chip 1: chip 2 drives it
out(0x307, 0x80)
out(0x306, 0x5A)
expect("chip 1's port C an input reads chip 2", 0x302, 0x5A)
expect("the card at 0x320 untouched", 0x320, 0xFF)

# 0x310: open=5, short=8+9. Chip 1 drives, chip 2 reads.
out(0x313, 0x80)
out(0x310, 0x00)
expect("open line 5 reads high", 0x314, 0x20)
out(0x311, 0x01)  # line 8 high, line 9 low: the short reads their AND
expect("short 8+9 reads low", 0x315, 0x00)
out(0x311, 0x03)
expect("short 8+9 both high", 0x315, 0x03)
sys.exit(1 if failed else 0)
EOF
read -r reads writes <<<"$(card_accesses_since 0x300 "$before")"
note "the card at 0x300 counted $reads reads and $writes writes"
[ "$reads" -eq 25 ] && [ "$writes" -eq 13 ] ||
    fail "the card at 0x300 counted other accesses than were made (25 reads, 13 writes)"
