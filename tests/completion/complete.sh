# Completes a command line as bash does at a TAB, with bash-completion and the project's
# completion loaded: sourced, not run (tests/completion/completion.sh, and the real-kernel case
# card_discovery, which completes --card on the cards it attached).
#
#   source complete.sh SOURCE_DIR
#   completed_lines 'dio-loopback-diagnose --dir'   # prints each line a candidate would make

# shellcheck source=/dev/null
source /usr/share/bash-completion/bash_completion
# shellcheck source=../../desktop/dio-loopback.bash-completion
source "$1/desktop/dio-loopback.bash-completion"

# Outside a TAB compopt refuses to run; the options asked for are kept instead.
COMPLETION_OPTIONS=()
compopt() { COMPLETION_OPTIONS+=("$*"); }

# COMP_WORDS as readline breaks LINE: at blanks, and at runs of COMP_WORDBREAKS' other
# characters, which make words of their own.
completion_words() {
    local line=$1 word="" ch i breaking=0
    COMP_WORDS=()
    for ((i = 0; i < ${#line}; i++)); do
        ch=${line:i:1}
        if [[ $ch == " " ]]; then
            [[ -n $word ]] && COMP_WORDS+=("$word")
            word="" breaking=0
        elif [[ $COMP_WORDBREAKS == *"$ch"* ]]; then
            if ((!breaking)); then
                [[ -n $word ]] && COMP_WORDS+=("$word")
                word="" breaking=1
            fi
            word+=$ch
        else
            if ((breaking)); then
                COMP_WORDS+=("$word")
                word="" breaking=0
            fi
            word+=$ch
        fi
    done
    COMP_WORDS+=("$word")
}

# The lines that the candidates for LINE (completed at its end) would make, sorted, one each:
# readline replaces the text after LINE's last blank or word break with a candidate.
completed_lines() {
    local line=$1 registered function text reply
    completion_words "$line"
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    COMPLETION_OPTIONS=()
    registered=$(complete -p "${COMP_WORDS[0]##*/}") || return 1
    function=${registered#*-F }
    function=${function%% *}
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    text=$line
    while [[ -n $text && $COMP_WORDBREAKS != *"${text: -1}"* ]]; do
        text=${text:0:${#text}-1}
    done
    for reply in "${COMPREPLY[@]}"; do
        printf '%s%s\n' "$text" "$reply"
    done | sort
}
