#!/bin/busybox sh
# The initramfs's first process in a real-kernel VM: mounts the machine's root (shared
# read-only over 9p) under an overlay on tmpfs, so that a case may change /etc or install
# something without touching the machine, gives it fresh /proc, /sys, /dev, /tmp and /run, and
# runs the suite's guest runner with that copy as its root. The results folder is the second
# 9p share, writable.
/bin/busybox --install -s /bin
export PATH=/bin

say() { echo "realkernel-init: $*"; }
halt() {
    say "$*"
    sync
    poweroff -f
}

say "started"
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

for module in virtio_pci 9pnet_virtio 9p overlay; do
    modprobe "$module" || halt "cannot load $module"
done

mkdir -p /lower /rw /results /newroot
options=trans=virtio,version=9p2000.L,msize=262144
mount -t 9p -o "$options,ro,cache=loose" hostroot /lower || halt "cannot mount the machine's root"
mount -t 9p -o "$options" results /results || halt "cannot mount the results folder"
mount -t tmpfs -o mode=0755 rw /rw
mkdir -p /rw/upper /rw/work
mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work overlay /newroot ||
    halt "cannot mount the overlay"

r=/newroot
mount -t proc proc $r/proc
mount -t sysfs sysfs $r/sys
mount -t securityfs securityfs $r/sys/kernel/security 2>/dev/null
mount -t devtmpfs devtmpfs $r/dev
mkdir -p $r/dev/pts $r/dev/shm
mount -t devpts devpts $r/dev/pts
mount -t tmpfs -o mode=1777 shm $r/dev/shm
mount -t tmpfs -o mode=1777 tmp $r/tmp
mount -t tmpfs -o mode=0755 run $r/run
mkdir -p $r/run/realkernel $r/run/lock
chmod 1777 $r/run/lock
mount --bind /results $r/run/realkernel

# The source and build folders stay visible where the fresh /tmp or /run would hide them.
while read -r keep; do
    case "$keep" in
        /tmp/* | /run/*) mkdir -p "$r$keep" && mount --bind "/lower$keep" "$r$keep" ;;
    esac
done </results/keep

# The kernel's own module tree (unpacked in the build folder's cache) where modprobe looks.
modules=$(cat /results/modules)
mkdir -p "$r/lib/modules/$(uname -r)"
mount --bind "$r$modules" "$r/lib/modules/$(uname -r)" || say "cannot bind the module tree"

# The copy becomes the root of the mount namespace, as switch_root makes it, rather than a
# chroot inside the initramfs: the kernel refuses a new user namespace to a chrooted process,
# and a case runs as a user who makes one. Busybox comes along to power the VM off.
runner=$(cat /results/runner)
mkdir -p $r/run/realkernel-init
cp /bin/busybox $r/run/realkernel-init/busybox
say "running $runner"
cd $r
mount --move . / || halt "cannot make the copy the root"
exec chroot . /run/realkernel-init/busybox sh -c '
    /bin/bash "$1" /run/realkernel
    echo "realkernel-init: runner ended with status $?"
    sync
    /run/realkernel-init/busybox poweroff -f' init "$runner"
