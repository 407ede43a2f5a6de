#!/usr/bin/env bash
# Builds the QEMU that carries the emulated loop-back card (qemu/dio_loopback_card.c): Debian's
# own qemu source, fetched with apt-get source (checked by apt against the signed Sources index)
# through a private apt folder that holds the deb-src entries, so the machine's own apt sources
# stay as they are. Only qemu-system-x86_64 is built, once per device source: the result is kept
# under a key made from the device, this script and the source version, and reused until one
# of them changes. A changed device rebuilds the kept build tree, which recompiles that one file.
#
#   build-qemu.sh CACHE_DIR
#
# Leaves CACHE_DIR/qemu/current pointing at CACHE_DIR/qemu/<key>/, which holds
# qemu-system-x86_64. When it cannot be built it says why, in CACHE_DIR/qemu/unavailable as well
# (the cases on the card then skip with that reason), and exits 77: the rest of the suite runs.
set -euo pipefail

cache=$1
mkdir -p "$cache/qemu"
root=$(realpath "$cache/qemu")
here=$(dirname "$(realpath "$0")")
device="$here/qemu/dio_loopback_card.c"
# Eight compilers at most, at a lower priority: the suite's other VMs run beside the build, and
# their cases have time limits.
jobs=$(nproc)
((jobs <= 8)) || jobs=8

unavailable() {
    rm -f "$root/current"
    echo "$*" >"$root/unavailable"
    echo "build-qemu: the emulated card cannot be built: $*" >&2
    exit 77
}
log_tail() {  # log_tail LOG: the end of a step's output, for the reason
    echo "build-qemu: the end of $1:" >&2
    tail -n 30 "$1" >&2 || true
}

for tool in apt-get dpkg-source meson ninja cc pkg-config sha256sum; do
    command -v "$tool" >/dev/null || unavailable "$tool is missing; run scripts/ensure-packages"
done
for lib in glib-2.0 pixman-1 libcap-ng; do
    pkg-config --exists "$lib" || unavailable "the $lib development files are missing; run scripts/ensure-packages"
done
for header in libfdt.h attr/xattr.h; do
    [ -e "/usr/include/$header" ] || unavailable "$header is missing; run scripts/ensure-packages"
done

# The private apt folder: deb-src entries for the machine's own Debian archives, an index and a
# download area of its own, and the machine's keyrings to check them.
apt_dir="$root/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/sources.list.d"
apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT) $(ORIGIN) $(TARGET_OF)' 2>/dev/null |
    awk '$4 == "Debian" && $5 == "deb" && $3 == "main" { print "deb-src " $1 " " $2 " main" }' |
    LC_ALL=C sort -u >"$apt_dir/sources.list.new"
[ -s "$apt_dir/sources.list.new" ] || unavailable "the machine's apt sources name no Debian archive"
mv "$apt_dir/sources.list.new" "$apt_dir/sources.list"
apt_options=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir"
    -o "Dir::Cache::archives=$apt_dir/archives"
    -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
    -o "APT::Sandbox::User=root"
)

# The source version: that of the machine's own QEMU when one is installed (its firmware and
# option ROMs then match), else the newest in the index.
source_version() {
    local installed
    installed=$(dpkg-query -W -f='${source:Version}' qemu-system-x86 2>/dev/null || true)
    if [ -n "$installed" ] && apt-get "${apt_options[@]}" source --print-uris --only-source \
        "qemu=$installed" >/dev/null 2>&1; then
        echo "$installed"
        return
    fi
    apt-get "${apt_options[@]}" showsrc --only-source qemu 2>/dev/null |
        awk '$1 == "Version:" { print $2 }' | LC_ALL=C sort -V | tail -n 1
}
version=""
if [ -e "$apt_dir/lists/updated" ]; then
    version=$(source_version)
fi
if [ -z "$version" ]; then
    apt-get "${apt_options[@]}" --error-on=any update >"$apt_dir/update.log" 2>&1 || {
        log_tail "$apt_dir/update.log"
        unavailable "apt-get update of the deb-src entries failed (no network, or the mirror)"
    }
    touch "$apt_dir/lists/updated"
    version=$(source_version)
fi
[ -n "$version" ] || unavailable "the Debian archive's Sources index has no qemu"

key=$(cat "$device" "$here/build-qemu.sh" <(echo "$version") | sha256sum | cut -c1-16)
if [ -x "$root/$key/qemu-system-x86_64" ]; then
    ln -sfn "$key" "$root/current"
    rm -f "$root/unavailable"
    echo "build-qemu: the card's QEMU is built already, $root/$key" >&2
    exit 0
fi

# The source, unpacked once per version. The dfsg tarball has no firmware blobs: the build must
# not try to unpack them (the VMs take their firmware from the machine's seabios and qemu).
source_dir="$root/source-${version//:/%3a}"
if [ ! -e "$source_dir/ready" ]; then
    # Sources of other versions are not needed again.
    rm -rf "$root"/source-*
    mkdir -p "$source_dir.partial"
    (cd "$source_dir.partial" &&
        apt-get "${apt_options[@]}" source --only-source "qemu=$version") >"$root/source.log" 2>&1 || {
        log_tail "$root/source.log"
        unavailable "apt-get source qemu=$version failed"
    }
    tree=$(find "$source_dir.partial" -mindepth 1 -maxdepth 1 -type d -name 'qemu-*' | head -n 1)
    [ -n "$tree" ] || unavailable "apt-get source qemu=$version left no source tree"
    mv "$tree" "$source_dir.partial/tree"
    rm -f "$source_dir.partial"/qemu_*
    sed -i 's/^unpack_edk2_blobs = .*/unpack_edk2_blobs = false/' "$source_dir.partial/tree/meson.build"
    touch "$source_dir.partial/ready"
    mv "$source_dir.partial" "$source_dir"
fi
tree="$source_dir/tree"

# The device goes into hw/misc/ and is built wherever the machine has an ISA bus.
cp "$device" "$tree/hw/misc/dio_loopback_card.c"
grep -q dio_loopback_card "$tree/hw/misc/meson.build" ||
    echo "softmmu_ss.add(when: 'CONFIG_ISA_BUS', if_true: files('dio_loopback_card.c'))" \
        >>"$tree/hw/misc/meson.build"

# The build tree is kept between devices; configure runs again only for a new source.
build_dir="$root/build"
configure=(
    --target-list=x86_64-softmmu --without-default-features --enable-tcg --enable-fdt=system
    --enable-virtfs --enable-attr --enable-cap-ng --disable-install-blobs --disable-docs
    --disable-werror
)
configured="$tree ${configure[*]}"
if [ "$(cat "$build_dir/configured" 2>/dev/null)" != "$configured" ]; then
    rm -rf "$build_dir"
    mkdir -p "$build_dir"
    echo "build-qemu: configuring qemu $version in $build_dir" >&2
    (cd "$build_dir" && nice -n 10 "$tree/configure" "${configure[@]}") >"$root/configure.log" 2>&1 || {
        log_tail "$root/configure.log"
        unavailable "qemu's configure failed (see $root/configure.log)"
    }
    echo "$configured" >"$build_dir/configured"
fi
started=$(date +%s)
nice -n 10 ninja -C "$build_dir" -j "$jobs" qemu-system-x86_64 >"$root/build.log" 2>&1 || {
    log_tail "$root/build.log"
    unavailable "qemu's build failed (see $root/build.log)"
}
echo "build-qemu: qemu-system-x86_64 built in $(($(date +%s) - started)) s" >&2

mkdir -p "$root/$key.partial"
cp "$build_dir/qemu-system-x86_64" "$root/$key.partial/"
echo "$version" >"$root/$key.partial/version"
rm -rf "$root/$key"
mv "$root/$key.partial" "$root/$key"
ln -sfn "$key" "$root/current"
rm -f "$root/unavailable"
# Builds of earlier devices are not needed again.
for old in "$root"/*; do
    name=$(basename "$old")
    [[ "$name" =~ ^[0-9a-f]{16}$ ]] && [ "$name" != "$key" ] && rm -rf "$old"
done
echo "build-qemu: the card's QEMU (qemu $version) is ready in $root/$key" >&2
