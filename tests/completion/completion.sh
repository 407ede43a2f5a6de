#!/usr/bin/env bash
# The bash completion of both programs (desktop/dio-loopback.bash-completion): its lists of
# options are the ones each program's --help gives, and each command line below completes to
# the lines shown; --card offers what --list finds, here from a stand-in for the diagnosis that
# prints a --list --json document (the real-kernel case card_discovery completes --card on real
# cards).
#
#   completion.sh PATH/TO/dio-loopback PATH/TO/dio-loopback-diagnose
set -uo pipefail

window=$(realpath "$1")
diagnose=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
# shellcheck source=complete.sh
source "$here/complete.sh" "$here/../.."
work=$(mktemp -d "${TMPDIR:-/tmp}/completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# ---- The options: those of each program's --help, no more and no fewer ----------------------

# The long options (--name) that --help's option lines (those starting with two blanks and a dash) name.
help_options() {
    "$1" --help | grep -E '^  -' | grep -oE -- '--[a-z][-a-z]*' | sort -u
}
for program in window diagnose; do
    path=${!program}
    list=_dio_loopback_${program}_options[@]
    completed=$(printf '%s\n' "${!list}" | grep -E -- '^--' | sort -u)
    helped=$(help_options "$path")
    if [ "$completed" != "$helped" ]; then
        fail "the completion's options for $(basename "$path") are not those of its --help;" \
            "make _dio_loopback_${program}_options in desktop/dio-loopback.bash-completion" \
            "hold: $(echo $helped) (it holds: $(echo $completed)), and give an option that" \
            "takes a value its case"
    fi
done

# ---- Command lines and what they complete to -------------------------------------------------

# expect LINE, then the lines its candidates make on standard input (none: nothing offered).
expect() {
    local line=$1 want got
    want=$(cat)
    got=$(completed_lines "$line" 2>&1)
    if [ "$got" != "$want" ]; then
        fail "\"$line\" completes to:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"
    fi
}

expect "dio-loopback-diagnose --" <<'EOF'
dio-loopback-diagnose --cable
dio-loopback-diagnose --card
dio-loopback-diagnose --csv
dio-loopback-diagnose --direction
dio-loopback-diagnose --help
dio-loopback-diagnose --history
dio-loopback-diagnose --json
dio-loopback-diagnose --list
dio-loopback-diagnose --local
dio-loopback-diagnose --no-record
dio-loopback-diagnose --note
dio-loopback-diagnose --record
dio-loopback-diagnose --repeat
dio-loopback-diagnose --report
dio-loopback-diagnose --serial
dio-loopback-diagnose --show
dio-loopback-diagnose --since
dio-loopback-diagnose --station
dio-loopback-diagnose --summary
dio-loopback-diagnose --sync
dio-loopback-diagnose --until
dio-loopback-diagnose --verdict
dio-loopback-diagnose --version
EOF
expect "dio-loopback-diagnose --js" <<<"dio-loopback-diagnose --json"
expect "dio-loopback-diagnose --direction " <<'EOF'
dio-loopback-diagnose --direction 1
dio-loopback-diagnose --direction 2
dio-loopback-diagnose --direction both
EOF
expect "dio-loopback-diagnose --direction=b" <<<"dio-loopback-diagnose --direction=both"
expect "dio-loopback-diagnose --repeat " </dev/null
expect "dio-loopback-diagnose --serial " </dev/null
expect "dio-loopback-diagnose --history --summary " <<'EOF'
dio-loopback-diagnose --history --summary card
dio-loopback-diagnose --history --summary serial
EOF
expect "dio-loopback-diagnose --history --verdict N" <<<"dio-loopback-diagnose --history --verdict NO-CARD-ANSWERS"
expect "dio-loopback-diagnose --card sim:" <<'EOF'
dio-loopback-diagnose --card sim:open=
dio-loopback-diagnose --card sim:short=
dio-loopback-diagnose --card sim:stuck0=
dio-loopback-diagnose --card sim:stuck1=
dio-loopback-diagnose --card sim:swap=
EOF
expect "dio-loopback-diagnose --card=sim:open=5,sh" <<<"dio-loopback-diagnose --card=sim:open=5,short="
# --report: the folders, and the files of a page's three extensions (in any case).
mkdir "$work/pages" "$work/pages/2026"
touch "$work/pages/cable.pdf" "$work/pages/cable.PNG" "$work/pages/cable.svg" "$work/pages/notes.txt"
(
    cd "$work/pages" || exit 1
    expect "dio-loopback-diagnose --report " <<'EOF'
dio-loopback-diagnose --report 2026
dio-loopback-diagnose --report cable.PNG
dio-loopback-diagnose --report cable.pdf
dio-loopback-diagnose --report cable.svg
EOF
    expect "dio-loopback-diagnose --report=n" </dev/null
    exit "$failures"
) || failures=$((failures + 1))
expect "dio-loopback -" <<'EOF'
dio-loopback --help
dio-loopback --version
dio-loopback -display
dio-loopback -platform
dio-loopback -reverse
EOF
expect "dio-loopback -platform " <<'EOF'
dio-loopback -platform offscreen
dio-loopback -platform wayland
dio-loopback -platform xcb
EOF

# ---- --card: the cards --list finds ------------------------------------------------------------

# A stand-in for the diagnosis by its name, whose --list --json finds a Comedi card, a raw card
# (written without blanks, as another JSON writer might) and one that no setting names yet.
mkdir "$work/bin"
stand_in=$work/bin/dio-loopback-diagnose
cat >"$stand_in" <<'EOF'
#!/bin/sh
[ "$*" = "--list --json" ] || exit 2
echo '{"cards": [{"setting": "comedi:/dev/comedi0", "usable": true}, {"setting":"0x320","usable":false}, {"setting": null, "usable": false}], "chosen": null}'
EOF
chmod 755 "$stand_in"
expect "$stand_in --card " <<EOF
$stand_in --card 0x320
$stand_in --card comedi:/dev/comedi0
$stand_in --card sim
$stand_in --card sim:
EOF
expect "$stand_in --card comedi:/dev/c" <<<"$stand_in --card comedi:/dev/comedi0"
expect "$stand_in --card=0" <<<"$stand_in --card=0x320"
# The program as PATH finds it.
PATH=$work/bin:$PATH expect "dio-loopback-diagnose --card c" <<<"dio-loopback-diagnose --card comedi:/dev/comedi0"
# The real program on this machine finds no card: the simulated one is offered all the same.
expect "$diagnose --card s" <<EOF
$diagnose --card sim
$diagnose --card sim:
EOF

[ "$failures" -eq 0 ] || exit 1
echo "PASS: the bash completion"
