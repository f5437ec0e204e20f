#!/bin/sh
# Runs $VELKORA_MAN_PROGRAM with the given option (help2man calls this with --help and
# --version) and shapes its help for help2man: a further usage line becomes an "or:" line of
# the synopsis, and "Exit status:" becomes a section of its own.
set -e
"$VELKORA_MAN_PROGRAM" "$@" | sed -E \
    -e '/^Usage:/,/^$/s/^ +(velkora-[a-z]+ )/  or: \1/' \
    -e 's/^Exit status:$/*Exit status*/'
