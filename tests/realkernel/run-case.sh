#!/usr/bin/env bash
# Runs one case file inside the VM: strict mode, the helpers of lib.sh, then the case itself.
# Whatever the case started in the background through start_program is ended when it ends.
#
#   run-case.sh CASE_FILE
set -euo pipefail
# shellcheck source=lib.sh
source "$DIO_REALKERNEL/lib.sh"
trap end_started_programs EXIT
trap "exit 143" TERM
# shellcheck source=/dev/null
source "$1"
