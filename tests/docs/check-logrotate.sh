#!/usr/bin/env bash
# The shipped logrotate file, pointed at a scratch directory, rotates the file of a live
# tapcat that appends to it: the rotated copy holds what came before, and tapcat's next
# documents start the emptied file, without a hole. Skipped (77) where logrotate is missing.
#
#   check-logrotate.sh <tapcat binary> <source dir>
set -uo pipefail
tapcat_bin=$(realpath "$1")
source_dir=$(realpath "$2")
logrotate=$(command -v logrotate || echo /usr/sbin/logrotate)
if [ ! -x "$logrotate" ]; then
    echo "skip: logrotate is not installed"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tapcat-logrotate.XXXXXX")
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/logs"
sed "s#/var/log/tapcat#$work/logs#" "$source_dir/packaging/tapcat.logrotate" >"$work/tapcat.conf"
sample="$source_dir/examples/sample.tapcat"
per_stream=$("$tapcat_bin" -L <"$sample" 2>/dev/null | wc -l)

. "$(dirname "$0")/free-port.sh"
port=$(free_port) || { echo "FAIL: no free port" >&2; exit 1; }

live="$work/logs/$port.json"
"$tapcat_bin" -L -l "127.0.0.1:$port" >>"$live" 2>"$work/stderr" &
for _ in $(seq 1 100); do grep -q 'Listening on' "$work/stderr" && break; sleep 0.1; done

send_and_wait() { # <lines expected in the live file afterwards>
    cat "$sample" >"/dev/tcp/127.0.0.1/$port"
    for _ in $(seq 1 200); do
        [ "$(wc -l <"$live")" -ge "$1" ] && return 0
        sleep 0.1
    done
    echo "FAIL: $live did not reach $1 lines" >&2
    cat "$work/stderr" >&2
    exit 1
}

send_and_wait "$per_stream"
out=$("$logrotate" -f -s "$work/state" "$work/tapcat.conf" 2>&1)
rc=$?
if [ $rc -ne 0 ] || [ -n "$out" ]; then
    echo "FAIL: logrotate (status $rc) on the shipped configuration:" >&2
    echo "$out" >&2
    exit 1
fi
send_and_wait "$per_stream"
kill %1
wait 2>/dev/null

failed=0
rotated="$live.1"
[ -f "$rotated" ] || { echo "FAIL: no rotated copy $rotated" >&2; exit 1; }
[ "$(wc -l <"$rotated")" -eq "$per_stream" ] ||
    { echo "FAIL: the rotated copy holds $(wc -l <"$rotated") lines, not $per_stream" >&2; failed=1; }
[ "$(wc -l <"$live")" -eq "$per_stream" ] ||
    { echo "FAIL: the live file holds $(wc -l <"$live") lines, not $per_stream" >&2; failed=1; }
if [ "$(head -c 1 "$live")" != "{" ] || [ "$(tr -d '\0' <"$live" | wc -c)" -ne "$(wc -c <"$live")" ]; then
    echo "FAIL: the live file does not start with a document after the rotation (a hole?)" >&2
    failed=1
fi
[ $failed -eq 0 ] && echo "logrotate: the live file was rotated with copytruncate, no document lost"
exit $failed
