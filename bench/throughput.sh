#!/usr/bin/env bash
# End-to-end throughput: messages per second, CPU per message and peak memory of tapcat's output
# modes, next to the reference library's JSON printer (baseline), its parser alone (parse only)
# and a frame copier (floor), all in one run over the same generated stream. Each figure is the
# median of ROUNDS rounds (default 3), the rounds of all rows interleaved so that a busy moment of
# a shared machine does not fall on one row alone. Then heap allocations per frame in the steady
# state, counted with an LD_PRELOAD counter over N and 2N messages.
#
# The rows marked "| pipe" write into a real pipe read by `cat` instead of to /dev/null, as a
# program at the end of a pipe does (a write into a pipe costs far more than one to /dev/null,
# and the reader competes for the CPU); `tapcat -L | pipe` is then set against its own rate into
# /dev/null and against the floor's rate into the same pipe.
#
#   bench/throughput.sh [messages]        default 1000000; needs `make build` (release) first
#   ROUNDS=5 bench/throughput.sh 300000
#   OTHER=/path/to/other/tapcat bench/throughput.sh   adds that build's rows, e.g. of an older commit
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-1000000}
rounds=${ROUNDS:-3}
bin=build/release
work=$(mktemp -d /tmp/tapcat-throughput.XXXXXX)
trap 'rm -rf "$work"' EXIT
stream=$work/stream
"$bin/examples/tapcat_gensample" "$count" 1 > "$stream"
echo "stream: $count messages, $(stat -c %s "$stream") bytes, $rounds rounds, median shown"

labels=()
commands=()
piped=()
row() {
    labels+=("$1")
    shift
    commands+=("$*")
    piped+=(0)
}
pipeRow() {
    row "$@"
    piped[-1]=1
}
export TZ=UTC
row "tapcat -L"                 "$bin/tapcat" -L
row "tapcat (indented)"         "$bin/tapcat"
row "tapcat -b"                 "$bin/tapcat" -b
row "tapcat -d -L"              "$bin/tapcat" -d -L
if [ -n "${OTHER:-}" ]; then
    row "other: tapcat -L"          "$OTHER" -L
    row "other: tapcat (indented)"  "$OTHER"
    row "other: tapcat -d -L"       "$OTHER" -d -L
fi
if [ -x "$bin/bench/tapcat_baseline_pbjson" ]; then
    row "baseline (libprotobuf JSON)" "$bin/bench/tapcat_baseline_pbjson"
    row "parse only (libprotobuf)"    "$bin/bench/tapcat_parse_only"
else
    echo "(libprotobuf was not found when building: no baseline and no parse-only rows)"
fi
row "floor (copy frames)"       "$bin/bench/tapcat_floor"
pipeRow "tapcat -L | pipe"          "$bin/tapcat" -L
pipeRow "tapcat (indented) | pipe"  "$bin/tapcat"
pipeRow "tapcat -b | pipe"          "$bin/tapcat" -b
if [ -n "${OTHER:-}" ]; then
    pipeRow "other: tapcat -L | pipe"   "$OTHER" -L
fi
pipeRow "floor | pipe"              "$bin/bench/tapcat_floor"

# One line per round and row: elapsed seconds, user + sys seconds, peak KB.
for ((r = 0; r < rounds; r++)); do
    for i in "${!labels[@]}"; do
        t0=$(date +%s.%N)
        if [ "${piped[$i]}" = 1 ]; then
            # shellcheck disable=SC2086
            /usr/bin/time -o "$work/time" -f '%U %S %M' ${commands[$i]} < "$stream" 2>/dev/null |
                cat > /dev/null || echo "${labels[$i]}: failed" >&2
        else
            # shellcheck disable=SC2086
            /usr/bin/time -o "$work/time" -f '%U %S %M' ${commands[$i]} < "$stream" > /dev/null 2>/dev/null ||
                echo "${labels[$i]}: failed" >&2
        fi
        t1=$(date +%s.%N)
        read -r user sys rss < <(tail -n 1 "$work/time")
        echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }') $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') $rss" >> "$work/row$i"
    done
done

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
printf '%-28s %9s %12s %10s %9s\n' "" "elapsed" "msg/s" "CPU/msg" "peak"
for i in "${!labels[@]}"; do
    wall=$(cut -d' ' -f1 "$work/row$i" | median)
    cpu=$(cut -d' ' -f2 "$work/row$i" | median)
    rss=$(cut -d' ' -f3 "$work/row$i" | median)
    awk -v l="${labels[$i]}" -v n="$count" -v w="$wall" -v c="$cpu" -v r="$rss" \
        'BEGIN { printf "%-28s %8.2fs %12.0f %8.2fus %7.1fMB\n", l, w, n / w, c * 1e6 / n, r / 1024 }'
    echo "$cpu" > "$work/cpu$i"
    echo "$wall" > "$work/wall$i"
done

# The conversion's own CPU: each tapcat row's CPU per message minus the floor's, as a multiple of
# the reference parser's CPU per message alone.
cpuOf() {
    for i in "${!labels[@]}"; do
        [ "${labels[$i]}" = "$1" ] && cat "$work/cpu$i" && return
    done
}
wallOf() {
    for i in "${!labels[@]}"; do
        [ "${labels[$i]}" = "$1" ] && cat "$work/wall$i" && return
    done
}

# Into a pipe with a reader that keeps up, the rate of tapcat -L as a share of its rate into
# /dev/null: what writing into a pipe costs beside not writing at all.
for l in "tapcat -L" ${OTHER:+"other: tapcat -L"}; do
    awk -v l="$l" -v w="$(wallOf "$l | pipe")" -v d="$(wallOf "$l")" -v n="$count" \
        'BEGIN { printf "into a pipe, %-23s %5.1f%% of its rate into /dev/null (%.0f of %.0f msg/s)\n", l ":", d * 100 / w, n / w, n / d }'
done

# Into the same pipe, the rate of tapcat -L as a share of the floor's.
for l in "tapcat -L | pipe" ${OTHER:+"other: tapcat -L | pipe"}; do
    awk -v l="$l" -v w="$(wallOf "$l")" -v f="$(wallOf "floor | pipe")" -v n="$count" \
        'BEGIN { printf "into a pipe, %-23s %5.1f%% of the floor rate (%.0f of %.0f msg/s)\n", l ":", f * 100 / w, n / w, n / f }'
done

parse=$(cpuOf "parse only (libprotobuf)")
floor=$(cpuOf "floor (copy frames)")
if [ -n "$parse" ]; then
    for l in "tapcat -L" "tapcat (indented)" "tapcat -d -L" \
        ${OTHER:+"other: tapcat -L" "other: tapcat (indented)" "other: tapcat -d -L"}; do
        awk -v l="$l" -v c="$(cpuOf "$l")" -v f="$floor" -v p="$parse" -v n="$count" \
            'BEGIN { printf "conversion over parse only, %-18s %5.2fx (%.2fus)\n", l ":", (c - f) / p, (c - f) * 1e6 / n }'
    done
fi

# Allocations per frame: the count over 2N messages minus that over N, divided by N, so that
# start-up and one-time buffers drop out.
counter=$bin/bench/libtapcat_alloc_counter.so
if [ -f "$counter" ]; then
    head -c "$(stat -c %s "$stream")" "$stream" > "$work/double"
    cat "$stream" >> "$work/double"
    for args in "-L" "" "-b" "-d -L"; do
        # shellcheck disable=SC2086
        TAPCAT_ALLOC_COUNT=$work/n LD_PRELOAD=$counter "$bin/tapcat" $args < "$stream" > /dev/null 2>&1
        # shellcheck disable=SC2086
        TAPCAT_ALLOC_COUNT=$work/2n LD_PRELOAD=$counter "$bin/tapcat" $args < "$work/double" > /dev/null 2>&1
        awk -v l="tapcat $args" -v a="$(cat "$work/n")" -v b="$(cat "$work/2n")" -v n="$count" \
            'BEGIN { printf "allocations per frame, %-14s %6.2f\n", l ":", (b - a) / n }'
    done
fi
