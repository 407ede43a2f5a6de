#!/usr/bin/env bash
# Prepares what the real-kernel VMs boot: Debian's own kernel package, downloaded with apt (which
# checks it against the signed package index) and unpacked into the cache, never installed on
# this machine; and a small initramfs (busybox and the modules that mount the machine's root
# over 9p under an overlay). Reuses the cache while the kernel version stays the same, and
# rebuilds the initramfs alone when its boot script or busybox changes.
#
#   prepare-image.sh CACHE_DIR
#
# Leaves CACHE_DIR/current pointing at CACHE_DIR/<package>_<version>/, which holds vmlinuz,
# initramfs.gz, and modules/ (the package's whole module tree with the indexes depmod makes,
# modules.dep.bin among them, so that kmod's modprobe finds comedi there as busybox's does).
set -euo pipefail

cache=$1
mkdir -p "$cache"
cache=$(realpath "$cache")
here=$(dirname "$(realpath "$0")")

fail() {
    echo "prepare-image: $*" >&2
    exit 1
}

for tool in apt-get apt-cache dpkg-deb busybox gzip; do
    command -v "$tool" >/dev/null || fail "$tool is missing; run scripts/ensure-packages"
done
busybox=$(command -v busybox)
# kmod's depmod is root's tool, outside a user's PATH.
depmod=$(PATH=$PATH:/usr/sbin:/sbin command -v depmod) ||
    fail "depmod is missing; run scripts/ensure-packages"

# The initramfs of the unpacked kernel in DIR: busybox, the boot script, and the modules that
# the script loads with what they depend on. Its key says what it was built from.
initramfs_key() {
    cat "$here/init.sh" "$here/prepare-image.sh" "$busybox" | sha256sum | cut -d' ' -f1
}
build_initramfs() {
    local dir=$1 kernel_version staging module line file
    kernel_version=$(cat "$dir/kernel-version")
    staging="$dir/initramfs"
    rm -rf "$staging"
    mkdir -p "$staging"/{bin,dev,proc,sys,lib/modules/"$kernel_version"}
    cp "$busybox" "$staging/bin/busybox"
    cp "$here/init.sh" "$staging/init"
    chmod 755 "$staging/init" "$staging/bin/busybox"
    declare -A copied=()
    for module in virtio_pci 9pnet_virtio 9p overlay; do
        line=$(grep -E "(^|/)$module\.ko(\.[a-z]+)?:" "$dir/modules/modules.dep") ||
            fail "module $module is not in the kernel package"
        for file in ${line/:/}; do
            if [ -z "${copied[$file]:-}" ]; then
                mkdir -p "$staging/lib/modules/$kernel_version/$(dirname "$file")"
                cp "$dir/modules/$file" "$staging/lib/modules/$kernel_version/$file"
                copied[$file]=1
            fi
        done
    done
    "$busybox" depmod -b "$staging" "$kernel_version"
    (cd "$staging" && find . | LC_ALL=C sort | "$busybox" cpio -o -H newc -R 0:0) |
        gzip -1 >"$dir/initramfs.gz.new"
    rm -rf "$staging"
    mv "$dir/initramfs.gz.new" "$dir/initramfs.gz"
    initramfs_key >"$dir/initramfs.key"
}
# The module tree's indexes, for kmod's modprobe (modules.dep.bin) and busybox's (modules.dep).
# depmod wants the tree under lib/modules/VERSION of its base.
index_modules() {
    local dir=$1 kernel_version
    kernel_version=$(cat "$dir/kernel-version")
    rm -rf "$dir/depmod" "$dir/modules.indexed"
    mkdir -p "$dir/depmod/lib/modules"
    ln -s "$dir/modules" "$dir/depmod/lib/modules/$kernel_version"
    "$depmod" -b "$dir/depmod" "$kernel_version"
    rm -rf "$dir/depmod"
    [ -s "$dir/modules/modules.dep.bin" ] || fail "depmod made no modules.dep.bin"
    touch "$dir/modules.indexed"
}
# A prepared kernel from before the indexes gets them, and one whose initramfs is out of date
# gets a new one.
refresh_prepared() {
    local dir=$1
    [ -e "$dir/modules.indexed" ] || index_modules "$dir"
    if [ "$(cat "$dir/initramfs.key" 2>/dev/null)" != "$(initramfs_key)" ]; then
        build_initramfs "$dir"
    fi
}

# Sets package, version and target: the kernel package that the metapackage linux-image-amd64
# stands for in the package index, and its folder in the cache.
resolve() {
    package=$(apt-cache depends linux-image-amd64 2>/dev/null |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
    [ -n "$package" ] || return 1
    version=$(apt-cache policy "$package" 2>/dev/null | awk '$1 == "Candidate:" { print $2; exit }')
    [ -n "$version" ] && [ "$version" != "(none)" ] || return 1
    target="$cache/${package}_${version//:/%3a}"
}
# A stale index names a version the mirror no longer has; only root can refresh it.
refresh_index() {
    [ "$(id -u)" -eq 0 ] && apt-get update >&2
}
use_cached() {  # use_cached WHY
    if [ -e "$cache/current/ready" ]; then
        refresh_prepared "$(realpath "$cache/current")"
        echo "prepare-image: $1; using the kernel prepared earlier, $(readlink "$cache/current")" >&2
        exit 0
    fi
    fail "$1 (run apt-get update as root, or check the package mirror)"
}
use_if_ready() {
    if [ -e "$target/ready" ]; then
        refresh_prepared "$target"
        ln -sfn "$(basename "$target")" "$cache/current"
        exit 0
    fi
}
download() {
    rm -rf "$target" "$target.partial"
    mkdir -p "$target.partial/download"
    (cd "$target.partial/download" && apt-get download "$package=$version" >&2)
}

if ! resolve; then
    refresh_index && resolve || use_cached "the package index names no kernel behind linux-image-amd64"
fi
use_if_ready
if ! download; then
    refresh_index && resolve || use_cached "cannot download $package $version"
    use_if_ready
    download || use_cached "cannot download $package $version"
fi
cd "$target.partial/download"
deb=$(ls ./*.deb)
dpkg-deb -x "$deb" "$target.partial/root"
cd "$target.partial"

kernel_version=$(ls root/lib/modules)
[ "$(echo "$kernel_version" | wc -w)" -eq 1 ] || fail "the package holds several module trees"
cp "root/boot/vmlinuz-$kernel_version" vmlinuz
mv "root/lib/modules/$kernel_version" modules
rm -rf root download
echo "$kernel_version" >kernel-version
index_modules "$target.partial"

build_initramfs "$target.partial"
touch ready
mv "$target.partial" "$target"
ln -sfn "$(basename "$target")" "$cache/current"
# Older kernels are not needed again.
for old in "$cache"/linux-image-*; do
    [ "$old" = "$target" ] || rm -rf "$old"
done
echo "prepare-image: $package $version ($kernel_version) ready in $target" >&2
