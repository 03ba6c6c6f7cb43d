#!/usr/bin/env bash
# The manual page renders without a single warning, and its OPTIONS section carries every
# option of the usage text with the usage text's own help text.
#
#   check-man.sh <tapcat binary> <man page> <project version> <sample stream>
set -uo pipefail
tapcat_bin=$1
page=$2
version=$3
sample=$4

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
# DIAGNOSTICS: the program, brought to each of its messages, says what the page documents. A
# case per line, fields separated by " ## ": the command (bash, with $T the program and $S the
# sample), the fixed start of one of its lines on standard error (without date and time), and
# the texts, separated by ";", that the page must carry for it (its description of the message,
# variable parts named).
. "$(dirname "$0")/free-port.sh"
port=$(free_port) || { echo "FAIL: no free port" >&2; exit 1; }
while IFS= read -r line; do
    [ -n "$line" ] || continue
    command=${line%% ## *}
    rest=${line#* ## }
    want=${rest%% ## *}
    fragments=${rest#* ## }
    # @AWAIT@: until the listener started before it accepts connections.
    command=${command//@AWAIT@/for i in \$(seq 1 100); do (: <>/dev/tcp/127.0.0.1/@PORT@) 2>/dev/null \&\& break; sleep 0.1; done}
    command=${command//@PORT@/$port}
    want=${want//@PORT@/$port}
    got=$(T=$tapcat_bin S=$sample bash -c "$command" </dev/null 2>&1 >/dev/null |
        sed -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ##')
    if ! grep -qF -- "$want" <<<"$got" || [ "$(grep -F -- "$want" <<<"$got" | head -n 1 | cut -c1-${#want})" != "$want" ]; then
        echo "FAIL: '$command' said:" >&2
        echo "$got" | sed 's/^/    /' >&2
        echo "  expected a line that begins: $want" >&2
        failed=1
    fi
    IFS=';' read -ra parts <<<"$fragments"
    for part in "${parts[@]}"; do
        if ! grep -qF -- "$part" <<<"$rendered"; then
            echo "FAIL: the man page does not document \"$part\" (for: $want)" >&2
            failed=1
        fi
    done
done <<'CASES'
$T < /dev/null ## *** Reading from stdin (use '-l :2222' to listen on a port) ## *** Reading from stdin (use '-l :2222' to listen on a port)
$T -b < /dev/null ## *** Will output raw length-prefixed protobuf messages (-b) ## *** Will output raw length-prefixed protobuf messages (-b)
timeout 1 $T -l 127.0.0.1:@PORT@ ## *** Listening on 127.0.0.1: ## *** Listening on address
printf '\x00\x02\x08\x01' | $T -check-pb-end-marker ## ERROR: offset 0: expected end marker not found: 4 bytes: pb data: 08 01 ## ERROR: offset O: expected end marker not found: N bytes: pb data: hex
printf '\x00\x02\xff\xff' | $T ## offset 0: unexpected EOF: 4 bytes: pb data: ff ff ## offset O: reason: N bytes: pb data: hex;unexpected EOF
printf '\x00\x02\x04\x01' | $T ## offset 0: proto: PBDNSMessage: wiretype end group for non-group ## proto: PBDNSMessage: wiretype end group for non-group
$T -raw-pb < /dev/null ## offset 0: proto: required field "type" not set: 2 bytes ## proto: required field "type" not set
printf '\x00\x01\x00' | $T ## offset 0: proto: PBDNSMessage: illegal tag 0 (wire type 0) ## proto: PBDNSMessage: illegal tag T (wire type W)
printf '\x00\x09\x08\x01\x3a\x05\x01\x02\x03\x04\x05' | $T ## printing an address value failed: address 0102030405: invalid IP address ## printing an address value failed: address hex: invalid IP address
printf '\x00\x09\x08\x01\x3a\x05\x01\x02\x03\x04\x05' | $T -d -L ## *** Reading from stdin ## ? and its hexadecimal bytes
$T -raw-pb < / ## Error reading stdin ## Error reading stdin
$T -L < "$S" > /dev/full ## write /dev/stdout: no space left on device ## write /dev/stdout: reason
$T -l 2222 ## listen tcp: address 2222: missing port in address ## listen tcp: address address: problem;missing port in address
$T -l ::1:2222 ## listen tcp: address ::1:2222: too many colons in address ## too many colons in address
$T -l :99999 ## listen tcp: address :99999: invalid port ## invalid port
$T -l :no-such-service ## listen tcp: address :no-such-service: unknown port ## unknown port
$T -l '[::1:2222' ## listen tcp: address [::1:2222: missing ']' in address ## missing ']' in address
timeout 5 $T -l 127.0.0.1:@PORT@ & @AWAIT@; timeout 5 $T -l 127.0.0.1:@PORT@; kill %1; wait ## listen tcp 127.0.0.1:@PORT@: bind: address already in use ## listen tcp local: bind: reason;address already in use
(ulimit -n 24; exec timeout 3 $T -l 127.0.0.1:@PORT@) & @AWAIT@; for i in $(seq 1 40); do exec {fd}<>/dev/tcp/127.0.0.1/@PORT@ || break; done 2>/dev/null; wait ## *** Closed  ## *** Closed N connections to make room for new ones: I idle, R refused on arrival, P with a frame lost (accept tcp local: accept: reason);too many open files;Listener trouble
timeout 3 $T -l 127.0.0.1:@PORT@ & @AWAIT@; printf '\x00\x02\xff\xff' >/dev/tcp/127.0.0.1/@PORT@; wait ## *** Closed connection from 127.0.0.1: ## *** Closed connection from peer: text
timeout 3 $T -l 127.0.0.1:@PORT@ & @AWAIT@; kill -HUP %1; wait ## *** SIGHUP: nothing to reload; tapcat goes on (SIGTERM stops it) ## *** SIGHUP: nothing to reload; tapcat goes on (SIGTERM stops it)
$T -x ## flag provided but not defined: -x ## flag provided but not defined: -name
$T -b=maybe ## invalid boolean value "maybe" for -b: parse error ## invalid boolean value "value" for -name: parse error
$T -l ## flag needs an argument: -l ## flag needs an argument: -l
$T ---b ## bad flag syntax: ---b ## bad flag syntax: argument
CASES

[ $failed -eq 0 ] && echo "man page: renders cleanly, documents every option and diagnostic"
exit $failed
