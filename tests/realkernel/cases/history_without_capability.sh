# realkernel-timeout: 120
# Reading and sending the history reaches no card, so it runs with no capability at all: a member
# of iocard running a copy that holds cap_sys_rawio+ep gives up every capability (capset to
# nothing) and forbids new privileges before --history, --show or --history --sync opens the
# history file or looks for the shared one. strace, run by root so that the copy's file
# capability is granted under it, shows the order.
diagnose=$(program_copy "$DIO_DIAGNOSE" cap_sys_rawio+ep)
# The member's own history, in a folder of its own (the case's folder is anyone's to write).
mkdir -m 0700 "$PWD/records"
chown "$DIO_USER" "$PWD/records"
history=$PWD/records/history.db
run_as_member KIVLIB_CARD=sim:open=5 KIVLIB_HISTORY="$history" "$diagnose" --record --direction 1
expect_status 1
run_as_member KIVLIB_HISTORY="$history" KIVLIB_HISTORY_SHARED=off "$diagnose" --history --csv
expect_status 0
id=$(sed -n '2s/,.*//p' <<<"$OUT")
[ -n "$id" ] || fail "no record id in the history"

# expect_privilege_given_up_before LOG WHAT: in the strace log, the capability sets cleared and
# new privileges forbidden, both before the first line that names WHAT.
expect_privilege_given_up_before() {
    local log=$1 what=$2 dropped forbidden reached
    dropped=$(grep -n 'capset(.*effective=0, permitted=0, inheritable=0}) = 0' "$log" |
        head -1 | cut -d: -f1)
    forbidden=$(grep -n 'prctl(PR_SET_NO_NEW_PRIVS, 1' "$log" | head -1 | cut -d: -f1)
    reached=$(grep -n "$what" "$log" | head -1 | cut -d: -f1)
    grep -E 'capset|PR_SET_NO_NEW_PRIVS' "$log" | sed 's/^/   strace: /'
    [ -n "$dropped" ] || fail "the capabilities were never given up ($log)"
    [ -n "$forbidden" ] || fail "new privileges were never forbidden ($log)"
    [ -n "$reached" ] || fail "nothing named $what in $log"
    if [ "$dropped" -gt "$reached" ] || [ "$forbidden" -gt "$reached" ]; then
        fail "$what was reached (line $reached) before the capabilities were given up (line $dropped)"
    fi
}

calls=capset,prctl,open,openat,openat2,stat,newfstatat,statx
# --history and --show read the member's own history; --sync looks for a shared history's
# connection file that is not there (and fails, having given up the capability first).
for words in "--history" "--show $id" "--history --sync"; do
    log=$PWD/strace.${words//[ -]/}
    shared=off
    [[ $words != *--sync ]] || shared=$PWD/records/shared.conf
    # shellcheck disable=SC2086 # the words are the options, split on purpose
    run strace -f -qq -o "$log" -e trace="$calls" "${MEMBER_COMMAND[@]}" \
        KIVLIB_HISTORY="$history" KIVLIB_HISTORY_SHARED="$shared" "$diagnose" $words
    if [[ $words == *--sync ]]; then
        expect_status 2
        expect_in err "shared.conf"
        expect_privilege_given_up_before "$log" 'shared.conf'
    else
        expect_status 0
        expect_privilege_given_up_before "$log" 'history.db'
    fi
done
