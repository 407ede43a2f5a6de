#!/usr/bin/env bash
# Boots one real-kernel VM and runs the given cases in it, one result per case in OUT_DIR
# (NAME.status, NAME.log), which the per-case tests then report. Fails only when no VM could be
# started. QEMU emulates the CPU (TCG):
# no KVM, which hangs when nested.
#
#   boot.sh IMAGE_DIR OUT_DIR BUILD_DIR "KERNEL_ARGS" "QEMU_ARGS" CASE_FILE...
#
# The environment's DIO_DEB (the package the cases may install) is passed on to the cases.
# QEMU_ARGS that fit a dio-loopback-card need the QEMU that build-qemu.sh builds, in the
# environment's DIO_QEMU_DIR; when it could not be built, every case of the VM is skipped with
# the reason. QEMU runs in OUT_DIR, so a card's counts=FILE lands in the results folder (the
# cases read it at /run/realkernel/FILE).
set -euo pipefail

image=$(realpath "$1")
out=$2
build=$(realpath "$3")
kernel_args=$4
qemu_args=$5
shift 5
here=$(dirname "$(realpath "$0")")

[ -e "$image/vmlinuz" ] || {
    echo "boot: no kernel in $image (the realkernel.image test prepares it)" >&2
    exit 1
}

rm -rf "$out"
mkdir -p "$out"
out=$(realpath "$out")

qemu=(qemu-system-x86_64)
if [[ " $qemu_args " == *" -device dio-loopback-card,"* ]]; then
    card_qemu="${DIO_QEMU_DIR:-}/current/qemu-system-x86_64"
    if [ ! -x "$card_qemu" ]; then
        why=$(cat "${DIO_QEMU_DIR:-}/unavailable" 2>/dev/null ||
            echo "the realkernel.qemu test has not built it")
        echo "boot: no QEMU with the emulated card: $why; its cases are skipped"
        for case in "$@"; do
            name=$(basename "$case" .sh)
            echo "SKIP: no QEMU with the emulated card ($why)" >"$out/$name.log"
            echo 77 >"$out/$name.status"
        done
        touch "$out/finished"
        exit 0
    fi
    # The built QEMU has no firmware of its own: the machine's seabios and option ROMs serve.
    qemu=("$card_qemu" -L /usr/share/seabios -L /usr/share/qemu)
else
    command -v qemu-system-x86_64 >/dev/null || {
        echo "boot: qemu-system-x86_64 is missing; run scripts/ensure-packages" >&2
        exit 1
    }
fi
{
    printf 'DIO_BUILD=%q\n' "$build"
    printf 'DIO_SOURCE=%q\n' "$(realpath "$here/../..")"
    printf 'DIO_REALKERNEL=%q\n' "$here"
    printf 'DIO_KERNEL_ARGS=%q\n' "$kernel_args"
    printf 'DIO_DEB=%q\n' "${DIO_DEB:-}"
    printf 'cases=('
    for case in "$@"; do printf ' %q' "$(realpath "$case")"; done
    printf ' )\n'
} >"$out/plan.env"
echo "$here/guest-run.sh" >"$out/runner"
printf '%s\n' "$(realpath "$here/../..")" "$build" >"$out/keep"
echo "$image/modules" >"$out/modules"

# A word of QEMU_ARGS per argument; case headers are the project's own text.
read -r -a extra <<<"$qemu_args"
# The VM may run as long as its cases may, and a minute more to boot and power off.
limit=60
for case in "$@"; do
    case_limit=$(sed -n 's/^# realkernel-timeout:[[:space:]]*//p' "$case" | head -n 1)
    limit=$((limit + ${case_limit:-60}))
done
# A VM that has not reached its runner after boot_limit seconds (DIO_BOOT_LIMIT, which the
# suite's CMake sets, as the CTest limit allows for it) is stopped and booted once more: under
# emulation and a full machine, a boot now and then stalls before it prints a word, and a case
# should not fail for it. The second boot has the VM's whole limit.
boot_limit=${DIO_BOOT_LIMIT:-60}
stalled=0
boot() {  # boot: runs the VM once; sets stalled=1 when it did not reach its runner in time
    rm -f "$out/console.log"
    timeout --kill-after=5 "$limit" "${qemu[@]}" \
        -accel tcg,thread=multi -machine pc -cpu max -smp 2 -m 1024 \
        -nodefaults -no-reboot -display none -monitor none \
        -serial "file:$out/console.log" \
        -kernel "$image/vmlinuz" -initrd "$image/initramfs.gz" \
        -append "console=ttyS0 panic=-1 loglevel=4 $kernel_args" \
        -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
        -virtfs "local,path=$out,mount_tag=results,security_model=none" \
        -device pci-testdev \
        "${extra[@]}" &
    local vm=$! waited=0
    until grep -q 'realkernel-init: running' "$out/console.log" 2>/dev/null; do
        kill -0 "$vm" 2>/dev/null || break
        if [ "$waited" -ge "$boot_limit" ]; then
            stalled=1
            kill "$vm"
            wait "$vm" || true
            return 0
        fi
        sleep 1
        waited=$((waited + 1))
    done
    [ "$waited" -lt "$boot_limit" ] && echo "boot: the VM reached its runner in about $waited s"
    wait "$vm"
}
cd "$out"
started=$(date +%s)
status=0
boot || status=$?
if [ "$stalled" -eq 1 ]; then
    echo "boot: the VM did not reach its runner in $boot_limit s; booting it once more. Its console:"
    cat "$out/console.log" 2>/dev/null || true
    mv "$out/console.log" "$out/console.first-boot.log" 2>/dev/null || true
    started=$(date +%s)
    status=0
    boot_limit=$limit
    boot || status=$?
fi
echo "boot: the VM ran $(($(date +%s) - started)) s (kernel: ${kernel_args:-default command line})"

cat "$out/summary" 2>/dev/null || true
# What the cases measured (figure in lib.sh), e.g. the port accesses an emulated card counted.
[ ! -s "$out/figures" ] || sed 's/^/figure: /' "$out/figures"
# A VM that stopped part-way still passes here: each case's own test then reports whether it
# ran (the cases before the stop keep their results), with the console's end if it did not.
if [ ! -e "$out/finished" ]; then
    [ "$status" -eq 124 ] && echo "boot: the VM did not finish in time and was stopped"
    echo "boot: the guest runner did not finish (QEMU exit status $status); the VM's console:"
    tail -n 60 "$out/console.log" 2>/dev/null || true
fi
