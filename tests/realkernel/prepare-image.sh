#!/usr/bin/env bash
# Prepares what the real-kernel VMs boot: Debian's own kernel package, downloaded with apt (which
# checks it against the signed package index) and unpacked into the cache, never installed on
# this machine; and a small initramfs (busybox and the modules that mount the machine's root
# over 9p under an overlay). Reuses the cache when the kernel version has not changed.
#
#   prepare-image.sh CACHE_DIR
#
# Leaves CACHE_DIR/current pointing at CACHE_DIR/<package>_<version>/, which holds vmlinuz,
# initramfs.gz, and modules/ (the package's whole module tree with modules.dep, for cases that
# load a module such as comedi).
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

# The kernel package that the metapackage linux-image-amd64 stands for right now.
resolve_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }'
}
candidate_version() {
    apt-cache policy "$1" 2>/dev/null | awk '$1 == "Candidate:" { print $2; exit }'
}

package=$(resolve_package || true)
if [ -z "$package" ] && [ "$(id -u)" -eq 0 ]; then
    apt-get update >&2 || true
    package=$(resolve_package || true)
fi
if [ -z "$package" ]; then
    # No package index to ask (offline): a kernel prepared earlier serves.
    if [ -e "$cache/current/vmlinuz" ]; then
        echo "prepare-image: the package index names no kernel; using the cached $(readlink "$cache/current")" >&2
        exit 0
    fi
    fail "apt-cache names no kernel package behind linux-image-amd64; run apt-get update"
fi
version=$(candidate_version "$package")
[ -n "$version" ] && [ "$version" != "(none)" ] || fail "no candidate version of $package"

target="$cache/${package}_${version//:/%3a}"
if [ -e "$target/ready" ]; then
    ln -sfn "$(basename "$target")" "$cache/current"
    exit 0
fi

rm -rf "$target" "$target.partial"
mkdir -p "$target.partial/download"
cd "$target.partial/download"
if ! apt-get download "$package=$version" >&2; then
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update >&2 && apt-get download "$package=$version" >&2 ||
            fail "cannot download $package $version"
    else
        fail "cannot download $package $version; run apt-get update"
    fi
fi
deb=$(ls ./*.deb)
dpkg-deb -x "$deb" "$target.partial/root"
cd "$target.partial"

kernel_version=$(ls root/lib/modules)
[ "$(echo "$kernel_version" | wc -w)" -eq 1 ] || fail "the package holds several module trees"
cp "root/boot/vmlinuz-$kernel_version" vmlinuz
mv "root/lib/modules/$kernel_version" modules
# busybox depmod wants the tree under lib/modules/VERSION of its base.
mkdir -p depmod/lib/modules
ln -s "$target.partial/modules" "depmod/lib/modules/$kernel_version"
"$busybox" depmod -b "$target.partial/depmod" "$kernel_version"
rm -rf depmod root download
echo "$kernel_version" >kernel-version

# The initramfs: busybox, the boot script, and the modules it loads with what they depend on.
staging="$target.partial/initramfs"
mkdir -p "$staging"/{bin,dev,proc,sys,lib/modules/"$kernel_version"}
cp "$busybox" "$staging/bin/busybox"
cp "$here/init.sh" "$staging/init"
chmod 755 "$staging/init" "$staging/bin/busybox"
wanted="virtio_pci 9pnet_virtio 9p overlay"
declare -A copied=()
for module in $wanted; do
    line=$(grep -E "(^|/)$module\.ko(\.[a-z]+)?:" modules/modules.dep) ||
        fail "module $module is not in $package"
    for file in ${line/:/}; do
        if [ -z "${copied[$file]:-}" ]; then
            mkdir -p "$staging/lib/modules/$kernel_version/$(dirname "$file")"
            cp "modules/$file" "$staging/lib/modules/$kernel_version/$file"
            copied[$file]=1
        fi
    done
done
"$busybox" depmod -b "$staging" "$kernel_version"
(cd "$staging" && find . | LC_ALL=C sort | "$busybox" cpio -o -H newc -R 0:0) | gzip -1 >initramfs.gz
rm -rf "$staging"

touch ready
mv "$target.partial" "$target"
ln -sfn "$(basename "$target")" "$cache/current"
# Older kernels are not needed again.
for old in "$cache"/linux-image-*; do
    [ "$old" = "$target" ] || rm -rf "$old"
done
echo "prepare-image: $package $version ($kernel_version) ready in $target" >&2
