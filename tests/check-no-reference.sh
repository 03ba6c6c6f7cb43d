#!/bin/bash
# The program must carry none of the reference (the document tree, its reader and printer, the
# tree renderers, the full form's text writer) nor the JSON readers only tests use: they are
# there to hold the program's writers to, not to run. Checked on the linked binary, since one
# stray include or call is enough to pull them in through a static library.
#   check-no-reference.sh PROGRAM REFERENCE_LIBRARY
set -euo pipefail
program=$1
library=$2

symbols() { nm --defined-only "$1" 2>/dev/null | awk '$2 == "T" || $2 == "t" { print $3 }' | sort -u; }

reference=$(nm --defined-only "$library" | awk '$2 == "T" { print $3 }' | sort -u)
if [ -z "$reference" ]; then
    echo "no functions read from $library" >&2
    exit 1
fi
in_program=$(symbols "$program")
if [ -z "$in_program" ]; then
    echo "no symbols read from $program (stripped?)" >&2
    exit 1
fi

status=0
shared=$(comm -12 <(printf '%s\n' "$reference") <(printf '%s\n' "$in_program"))
if [ -n "$shared" ]; then
    echo "the program holds functions of the reference library:" >&2
    printf '%s\n' "$shared" | c++filt | sed 's/^/  /' >&2
    status=1
fi
# Named apart too: the enum reader sits in the wire library, which the program links.
for name in renderFrame SerializeToJSON readDocument printTo UnmarshalJSONEnum; do
    if printf '%s\n' "$in_program" | c++filt | grep -q -w "$name"; then
        echo "the program holds $name" >&2
        status=1
    fi
done
exit $status
