#!/usr/bin/env bash
# The manual page renders without a single warning, and its OPTIONS section carries every
# option of the usage text with the usage text's own help text.
#
#   check-man.sh <tapcat binary> <man page> <project version>
set -uo pipefail
tapcat_bin=$1
page=$2
version=$3

if ! command -v groff >/dev/null; then
    echo "FAIL: groff is not installed (apt-get install groff-base)" >&2
    exit 1
fi

warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
    echo "FAIL: groff -man -ww -z $page is not silent:" >&2
    echo "$warnings" >&2
    exit 1
fi

# The rendered page as one line of words: no hyphenation, no adjustment, no overstrike.
rendered=$(groff -man -Tascii -rHY=0 -rLL=500n "$page" 2>/dev/null | sed 's/.\x08//g' | tr -s ' \n\t' ' ')

usage=$("$tapcat_bin" -h 2>&1)
rc=$?
[ $rc -eq 0 ] || { echo "FAIL: tapcat -h exited with $rc" >&2; exit 1; }

failed=0
# Usage entries: "  -name[ string]" then the help text after a tab (same or next line).
while IFS=$'\t' read -r head help; do
    case "$head" in
        "Usage of"*) continue ;;
    esac
    if [ -n "$head" ] && [ -z "${help:-}" ]; then
        option=$(echo "$head" | awk '{print $1}')
        continue
    fi
    if [ -n "$head" ]; then option=$(echo "$head" | awk '{print $1}'); fi
    help=$(echo "$help" | tr -s ' ' ' ')
    if ! grep -qF -- "$option" <<<"$rendered"; then
        echo "FAIL: the man page does not name the option $option" >&2
        failed=1
    fi
    if ! grep -qF -- "$help" <<<"$rendered"; then
        echo "FAIL: the man page lacks the help text of $option: $help" >&2
        failed=1
    fi
done <<<"$usage"

for section in NAME SYNOPSIS DESCRIPTION OPTIONS "INPUT FORMAT" OUTPUT "EXIT STATUS" DIAGNOSTICS EXAMPLES SIGNALS; do
    if ! grep -q "^\.SH \"\?$section\"\?\$" "$page"; then
        echo "FAIL: the man page has no section $section" >&2
        failed=1
    fi
done
if ! grep -q "^\.TH TAPCAT 1 .* \"tapcat $version\" " "$page"; then
    echo "FAIL: the man page's title line does not name version $version:" >&2
    grep '^\.TH' "$page" >&2
    failed=1
fi
[ $failed -eq 0 ] && echo "man page: renders cleanly and documents every option"
exit $failed
