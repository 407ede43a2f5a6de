#!/usr/bin/env bash
# The emulated card's properties, on this machine: the built QEMU takes a cable's faults exactly
# when the simulated card takes them (KIVLIB_CARD=sim:FAULTS), and refuses a base whose eight
# ports do not fit. Skipped when realkernel.qemu could not build the QEMU.
#
#   card-properties.sh QEMU_DIR DIAGNOSE
set -uo pipefail

qemu_dir=$1
diagnose=$2
qemu="$qemu_dir/current/qemu-system-x86_64"
if [ ! -x "$qemu" ]; then
    echo "SKIP: no QEMU with the emulated card ($(cat "$qemu_dir/unavailable" 2>/dev/null || echo "not built"))"
    exit 77
fi
failed=0

# starts FAULTS|@IOBASE: whether the QEMU starts with the card so set up. It is held before its
# first instruction (-S) and told to quit on its monitor; a refused property ends it before.
starts() {
    local property
    if [[ "$1" == @* ]]; then property="iobase=${1#@}"; else property="faults=${1//,/,,}"; fi
    echo quit | timeout 20 "$qemu" -L /usr/share/seabios -L /usr/share/qemu -machine pc \
        -nodefaults -display none -monitor stdio -serial none -S \
        -device "dio-loopback-card,$property" >"$scratch/qemu.out" 2>&1
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Taken and refused alike by both: forms, lines, pairs, and faults that contradict each other.
for faults in open=5 stuck0=0 stuck1=23 short=8+9 swap=0+23 open=5,short=8+9 \
    swap=0+23,stuck1=12 stuck0=3,open=17,short=20+21 short=1+2,short=2+3 open=4,open=4 \
    open=24 open=05 open=-1 open= short=3 short=3+3 swap=1+2+3 bogus=1 open5 , open=1, \
    open=1,stuck0=1 short=1+2,swap=2+5 stuck1=7,swap=3+7; do
    KIVLIB_CARD="sim:$faults" "$diagnose" --direction 1 >/dev/null 2>"$scratch/sim.err"
    status=$?
    sim=taken
    [ "$status" -eq 2 ] && grep -q 'cable fault' "$scratch/sim.err" && sim=refused
    card=refused
    starts "$faults" && card=taken
    if [ "$sim" = "$card" ]; then
        echo "faults \"$faults\": $card by both"
    else
        echo "FAIL: faults \"$faults\": $sim by the simulated card, $card by the emulated card"
        sed 's/^/   qemu: /' "$scratch/qemu.out"
        failed=1
    fi
done
for base in 0x300 0xfff8; do
    starts "@$base" || {
        echo "FAIL: iobase $base refused"
        sed 's/^/   qemu: /' "$scratch/qemu.out"
        failed=1
    }
done
if starts @0xfff9; then
    echo "FAIL: iobase 0xfff9 taken, though its ports run past 0xffff"
    failed=1
fi
grep -q "must lie below 0x10000" "$scratch/qemu.out" || {
    echo "FAIL: iobase 0xfff9 refused without the reason"
    failed=1
}
exit "$failed"
