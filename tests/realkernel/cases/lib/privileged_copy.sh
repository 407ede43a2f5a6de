# shellcheck shell=bash
# Shared by the cases here; sourced, not run. Makes a copy of a built program that holds
# CAP_SYS_RAWIO, in a folder every user can enter, and lists cards for users other than root.
#
# Needs (as root): DIO_USER, setcap. Sets: CASE_DIR. Call case_cleanup from an EXIT trap.

CASE_DIR=$(mktemp -d /var/tmp/dio-case.XXXXXX)
chmod 755 "$CASE_DIR"
CARDS=/etc/dio-loopback/cards
CARDS_SAVED=""

# privileged_copy PROGRAM NAME: prints the path of a copy granted CAP_SYS_RAWIO.
privileged_copy() {
    install -m 755 "$1" "$CASE_DIR/$2"
    setcap cap_sys_rawio+ep "$CASE_DIR/$2"
    echo "$CASE_DIR/$2"
}

# list_cards LINE...: the cards users other than root may reach (none when no line is given).
list_cards() {
    if [ -z "$CARDS_SAVED" ]; then
        CARDS_SAVED="$CASE_DIR/cards.saved"
        if [ -e "$CARDS" ]; then cp -a "$CARDS" "$CARDS_SAVED"; else : >"$CASE_DIR/cards.none"; fi
    fi
    install -d -o root -g root -m 755 /etc/dio-loopback
    printf '%s\n' "# written by a test" "$@" >"$CARDS"
    chown root:root "$CARDS"
    chmod 644 "$CARDS"
}

# as_user CMD...: runs a command as the unprivileged user, keeping the environment given to env.
as_user() {
    runuser -u "$DIO_USER" -- "$@"
}

case_cleanup() {
    if [ -n "$CARDS_SAVED" ]; then
        if [ -e "$CASE_DIR/cards.none" ]; then rm -f "$CARDS"; else cp -a "$CARDS_SAVED" "$CARDS"; fi
    fi
    rm -rf "$CASE_DIR"
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
