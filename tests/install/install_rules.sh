#!/usr/bin/env bash
# The install rules, as `cmake --install` runs them into a staging folder (DESTDIR): every file
# in its place with its mode, and the card list installed once and never overwritten after.
#
#   install_rules.sh BUILD_DIR PROJECT_VERSION
set -euo pipefail

build=$(realpath "$1")
version=$2
stage=$(mktemp -d "${TMPDIR:-/tmp}/install-rules.XXXXXX")
trap 'rm -rf "$stage" "$stage.appstream"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# mode and path of each file the install must hold, under the staging folder
expected=(
    "755 usr/bin/dio-loopback"
    "755 usr/bin/dio-loopback-diagnose"
    "755 usr/sbin/dio-loopback-attach"
    "755 usr/libexec/dio-loopback/dio-loopback-launch"
    "644 lib/systemd/system/dio-loopback-attach.service"
    "644 usr/share/man/man8/dio-loopback-attach.8.gz"
    "644 usr/share/applications/dio-loopback.desktop"
    "644 usr/share/icons/hicolor/scalable/apps/dio-loopback.svg"
    "644 usr/share/man/man1/dio-loopback.1.gz"
    "644 usr/share/man/man1/dio-loopback-diagnose.1.gz"
    "644 usr/share/doc/dio-loopback/copyright"
    "644 usr/share/doc/dio-loopback/changelog.gz"
    "644 etc/dio-loopback/cards"
    "640 etc/dio-loopback/history.conf"
    "644 usr/lib/tmpfiles.d/dio-loopback.conf"
    "644 usr/share/lintian/overrides/dio-loopback"
    "644 usr/share/metainfo/example.c_seed_676850a5.dio_loopback.metainfo.xml"
    "644 usr/share/bash-completion/completions/dio-loopback"
    "644 usr/share/bash-completion/completions/dio-loopback-diagnose"
)

DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
for entry in "${expected[@]}"; do
    mode=${entry%% *}
    path=$stage/${entry#* }
    [ -f "$path" ] || fail "not installed: ${entry#* }"
    [ "$(stat -c %a "$path")" = "$mode" ] ||
        fail "${entry#* } has mode $(stat -c %a "$path"), not $mode"
done
[ "$(stat -c %a "$stage/etc/dio-loopback")" = 755 ] || fail "etc/dio-loopback is not mode 755"
for page in dio-loopback dio-loopback-diagnose; do
    gzip -dc "$stage/usr/share/man/man1/$page.1.gz" |
        grep -q "^\.TH ${page^^} 1 .*\"dio-loopback $version\"" ||
        fail "the man page $page.1.gz does not carry the project's version $version"
done
gzip -dc "$stage/usr/share/man/man8/dio-loopback-attach.8.gz" |
    grep -q "^\.TH DIO-LOOPBACK-ATTACH 8 .*\"dio-loopback $version\"" ||
    fail "the man page dio-loopback-attach.8.gz does not carry the project's version $version"
# The desktop entry starts the launcher by where this install put it.
entry=$stage/usr/share/applications/dio-loopback.desktop
grep -qx "Exec=/usr/libexec/dio-loopback/dio-loopback-launch" "$entry" ||
    fail "the desktop entry does not start the installed launcher: $(grep Exec= "$entry")"
desktop-file-validate "$entry" || fail "desktop-file-validate finds fault with the desktop entry"
# The AppStream metadata, valid and agreeing with the desktop entry it names, as software
# centres read them from the installed tree.
appstreamcli validate-tree --no-net "$stage" >"$stage.appstream" 2>&1 ||
    fail "appstreamcli validate-tree finds fault with the installed metadata: $(cat "$stage.appstream")"
grep -q "<release version=\"$version\" date=\"[0-9-]*\"/>" \
    "$stage/usr/share/metainfo/example.c_seed_676850a5.dio_loopback.metainfo.xml" ||
    fail "the AppStream metadata's release is not version $version"

# The template is a comment throughout: it allows no card until root adds one.
if grep -v '^[[:space:]]*\(#\|$\)' "$stage/etc/dio-loopback/cards"; then
    fail "the card list template allows a card"
fi

# The shared history's connection file as shipped names no database.
if grep -v '^[[:space:]]*\(#\|$\)' "$stage/etc/dio-loopback/history.conf"; then
    fail "the shared history's connection file as shipped names a database"
fi

# Root's own card list and connection file survive a later install.
echo 0x300 >>"$stage/etc/dio-loopback/cards"
echo "host=records.example dbname=benches" >>"$stage/etc/dio-loopback/history.conf"
output=$(DESTDIR="$stage" cmake --install "$build" --prefix /usr)
grep -qx 0x300 "$stage/etc/dio-loopback/cards" || fail "a second install overwrote the card list"
grep -qx "host=records.example dbname=benches" "$stage/etc/dio-loopback/history.conf" ||
    fail "a second install overwrote the shared history's connection file"
for kept in cards history.conf; do
    grep -q "Kept (not overwritten): $stage/etc/dio-loopback/$kept" <<<"$output" ||
        fail "the second install does not say that it kept $kept: $output"
done
echo "PASS: install rules"
