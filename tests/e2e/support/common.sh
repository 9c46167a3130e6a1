# Sourced by every end-to-end script: a scratch folder $work removed at exit, the failure flag $fail
# (0; the script ends with `exit $fail`), check DESCRIPTION COMMAND... (runs the command, prints
# "ok: DESCRIPTION" or "FAIL: DESCRIPTION" and sets fail=1), require_programs PROGRAM... (exit 1 with
# a message when one of them has not been built) and skip MESSAGE (exit 77, the test is skipped).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
check() { # description, condition...
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fail=1; fi
}
require_programs() { # program...
    local p
    for p in "$@"; do
        [ -x "$p" ] || { echo "missing program $p"; exit 1; }
    done
}
skip() { # message
    echo "SKIP: $1"
    exit 77
}
