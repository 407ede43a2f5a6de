#!/usr/bin/env bash
# Runs one case file inside the VM: strict mode, the helpers of lib.sh, then the case itself.
# Whatever the case started in the background through start_program is ended when it ends, and
# the card list it wrote (list_cards) is as it was before it.
#
#   run-case.sh CASE_FILE
set -euo pipefail
# shellcheck source=lib.sh
source "$DIO_REALKERNEL/lib.sh"
trap end_case EXIT
trap "exit 143" TERM
reset_lock_folder
# shellcheck source=/dev/null
source "$1"
