#!/bin/sh
# Runs $VELKORA_MAN_PROGRAM with the given option (help2man calls this with --help and
# --version) and shapes its help for help2man: a further usage line becomes an "or:" line of
# the synopsis, and "Exit status:" becomes a section of its own. Of --version only the first
# line is kept: the others name this build's firmware and a temporary path, which a manual page
# must not carry.
set -e
if [ "$1" = --version ]; then
    output=$("$VELKORA_MAN_PROGRAM" "$@")
    printf '%s\n' "$output" | head -n 1
    exit 0
fi
"$VELKORA_MAN_PROGRAM" "$@" | sed -E \
    -e '/^Usage:/,/^$/s/^ +(velkora-[a-z]+ )/  or: \1/' \
    -e 's/^Exit status:$/*Exit status*/'
