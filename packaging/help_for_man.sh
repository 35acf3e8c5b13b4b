#!/bin/sh
# veltro-run as help2man reads it: the same --help and --version, with a
# blank line after each line of an "Examples:" block, so that every example
# becomes a paragraph of its own in the man page, and an example without a
# description moved to the left, where help2man sets the commands of the
# others.
#   help_for_man.sh VELTRO-RUN ARGUMENTS...
set -e
program=$1
shift
if [ "${1:-}" != --help ]; then
    exec "$program" "$@"
fi
"$program" --help | awk '
    /^Examples:$/ { examples = 1; print; next }
    examples && /^$/ { examples = 0 }
    examples && !/[^ ]   +[^ ]/ { sub(/^ +/, "") }
    { print }
    examples { print "" }
'
