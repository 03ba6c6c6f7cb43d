#!/usr/bin/env bash
# End-to-end throughput: messages per second and peak memory of tapcat's output modes, next to
# the reference library's JSON printer (baseline) and a frame copier (floor), all in one run
# over the same generated stream.
#
#   bench/throughput.sh [messages]        default 1000000; needs `make build` (release) first
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-1000000}
bin=build/release
stream=$(mktemp /tmp/tapcat-stream.XXXXXX)
trap 'rm -f "$stream" "$stream.time"' EXIT
"$bin/examples/tapcat_gensample" "$count" 1 > "$stream"
echo "stream: $count messages, $(stat -c %s "$stream") bytes"

measure() {
    local label=$1; shift
    local t0 t1 rss
    t0=$(date +%s.%N)
    /usr/bin/time -o "$stream.time" -f '%M' "$@" < "$stream" > /dev/null 2>/dev/null ||
        echo "$label: failed" >&2
    t1=$(date +%s.%N)
    rss=$(tail -n 1 "$stream.time")
    awk -v l="$label" -v n="$count" -v a="$t0" -v b="$t1" -v r="$rss" \
        'BEGIN { s = b - a; printf "%-28s %8.2f s %12.0f msg/s %8.1f MB peak\n", l, s, n / s, r / 1024 }'
}

export TZ=UTC
measure "tapcat -L"           "$bin/tapcat" -L
measure "tapcat (indented)"   "$bin/tapcat"
measure "tapcat -b"           "$bin/tapcat" -b
if printf '\x00\x02\x08\x01' | "$bin/tapcat" -d -L > /dev/null 2>&1; then
    measure "tapcat -d -L"    "$bin/tapcat" -d -L
fi
if [ -x "$bin/bench/tapcat_baseline_pbjson" ]; then
    measure "baseline (libprotobuf JSON)" "$bin/bench/tapcat_baseline_pbjson"
fi
measure "floor (copy frames)"  "$bin/bench/tapcat_floor"
