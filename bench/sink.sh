#!/usr/bin/env bash
# The listening sink against standard input: documents per second of `tapcat -L -l` fed over N
# loopback connections at once by a load generator, next to `tapcat -L < stream` measured right
# before it, both into the same kind of pipe and the same counting reader. Per N: both rates, the
# sink's share of the stdin rate, CPU per message (user + sys of the tapcat process over its whole
# life, opening and closing the connections included) and peak memory, and how long opening the N
# connections took.
#
# A round is timed from the start of the input (tapcat started for stdin; the first send, after
# every connection is open, for the sink) to the arrival of the last document at the counter.
# The sink then gets SIGTERM. Each figure is the median of ROUNDS rounds (default 1).
#
#   bench/sink.sh [messages] [connection counts...]     default 300000 and 1 100 1000 10000
#   bench/sink.sh 300000 1 100 1000 10000 20000
#   TAPCAT=/path/to/tapcat   the binary measured (default $BUILD/tapcat)
#   BUILD=dir                where tapcat_loadgen, tapcat_gensample and the allocation counter
#                            are (default build/release)
#   OTHER=/path/to/tapcat    adds that build's rows to the same run, e.g. of an older commit
#   LIMIT=seconds            bound of one round (default 300)
#
# Needs `make build` (release) and `cmake --build --preset release --target tapcat_loadgen`.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C
count=${1:-300000}
shift || true
if [ $# -gt 0 ]; then conns=("$@"); else conns=(1 100 1000 10000); fi
rounds=${ROUNDS:-1}
limit=${LIMIT:-300}
bin=${BUILD:-build/release}
tapcat=${TAPCAT:-$bin/tapcat}
loadgen=$bin/bench/tapcat_loadgen
# shellcheck source=bench/lib.sh
. bench/lib.sh
requireTools "$tapcat" "$loadgen" "$bin/examples/tapcat_gensample" ${OTHER:+"$OTHER"}

begin sink

stream=$work/stream
"$bin/examples/tapcat_gensample" "$count" 1 > "$stream"
hard=$(ulimit -Hn)
echo "stream: $count messages, $(stat -c %s "$stream") bytes; $rounds round(s), median shown;" \
    "descriptor limit $(ulimit -Sn) (hard $hard), somaxconn $(cat /proc/sys/net/core/somaxconn)"

# One stdin round: prints "rate cpu_per_msg peak_kb" or "failed".
stdinRound() {
    local bin=$1 fifo=$work/fifo
    rm -f "$fifo" && mkfifo "$fifo"
    "$loadgen" --count "$count" < "$fifo" > "$work/counted" &
    local counter=$!
    pids+=("$counter")
    local start=$EPOCHREALTIME
    /usr/bin/time -o "$work/time" -f '%U %S %M' "$bin" -L < "$stream" > "$fifo" 2> /dev/null &
    local conv=$!
    pids+=("$conv")
    if ! waitFor "$limit" "$counter"; then
        echo "  stdin: no end within ${limit}s" >&2
    fi
    stop "$conv"
    stop "$counter"
    local seen last
    seen=$(field documents "$work/counted")
    last=$(field last "$work/counted")
    if [ "${seen:-0}" != "$count" ]; then
        echo "  stdin: ${seen:-0} of $count documents" >&2
        echo failed
        return
    fi
    read -r user sys rss < <(tail -n 1 "$work/time")
    awk -v n="$count" -v a="$start" -v b="$last" -v u="$user" -v s="$sys" -v r="$rss" \
        'BEGIN { printf "%.0f %.3f %d\n", n / (b - a), (u + s) * 1e6 / n, r }'
}

# One sink round with $2 connections: prints "rate cpu_per_msg peak_kb connect_s" or "failed".
sinkRound() {
    local bin=$1 n=$2 fifo=$work/fifo
    rm -f "$fifo" && mkfifo "$fifo"
    "$loadgen" --count "$count" < "$fifo" > "$work/counted" &
    local counter=$!
    pids+=("$counter")
    "$bin" -L -l 127.0.0.1:0 > "$fifo" 2> "$work/sink.err" &
    local sink=$!
    pids+=("$sink")
    local port
    awaitPort "$sink"
    if [ -z "$port" ]; then
        echo "  sink: no listening port" >&2
        stop "$sink"
        stop "$counter"
        echo failed
        return
    fi
    "$loadgen" "$port" "$n" "$stream" "$limit" > "$work/sent" 2> "$work/loadgen.err" &
    local gen=$!
    pids+=("$gen")
    # Until the last document arrives, or the load generator has given up.
    local ok=1 end=$((SECONDS + limit)) status=""
    while kill -0 "$counter" 2>/dev/null; do
        if [ -z "$status" ] && ! kill -0 "$gen" 2>/dev/null; then
            status=0
            wait "$gen" || status=$?
            if [ "$status" != 0 ]; then
                ok=0
                break
            fi
        fi
        if [ "$SECONDS" -ge "$end" ]; then
            echo "  sink, $n connections: no end within ${limit}s" >&2
            ok=0
            break
        fi
        nap 0.02
    done
    waitFor 30 "$gen" || echo "  sink, $n connections: the load generator is still sending" >&2
    stop "$gen"
    # Before SIGTERM, once the closed connections are dealt with (its CPU stays put for 0.2 s):
    # the process's CPU, all its threads and ended ones included, and its peak memory.
    local ticks=-1 previous=-2 peak=0 settle=$((SECONDS + 5))
    while [ "$ticks" != "$previous" ] && [ "$SECONDS" -lt "$settle" ] && ours "$sink"; do
        previous=$ticks
        nap 0.2
        ticks=$(sed 's/^.*) //' "/proc/$sink/stat" 2>/dev/null | awk '{ print $12 + $13 }')
        ticks=${ticks:--1}
    done
    if ours "$sink"; then
        peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$sink/status")
    else
        echo "  sink, $n connections: tapcat ended early: $(tail -n 2 "$work/sink.err")" >&2
        ok=0
    fi
    stop "$sink"
    stop "$counter"
    local seen last sendStart connectS
    readReports
    connectS=$(field connect_s "$work/sent")
    if [ -s "$work/loadgen.err" ]; then
        echo "  sink, $n connections: $(head -n 3 "$work/loadgen.err")" >&2
    fi
    if [ "$ok" = 0 ] || [ "${seen:-0}" != "$count" ] || [ -z "$sendStart" ]; then
        echo "  sink, $n connections: ${seen:-0} of $count documents;" \
            "load generator: $(cat "$work/sent")" >&2
        echo failed
        return
    fi
    awk -v n="$count" -v a="$sendStart" -v b="$last" -v t="$ticks" -v hz="$(getconf CLK_TCK)" \
        -v r="$peak" -v c="$connectS" \
        'BEGIN { printf "%.0f %.3f %d %s\n", n / (b - a), t / hz * 1e6 / n, r, c }'
}

measuredBuilds "$tapcat"

export TZ=UTC
for n in "${conns[@]}"; do
    if [ "$((n + 8))" -gt "$hard" ]; then
        echo "note: $n connections need more descriptors than the hard limit $hard allows" \
            "(the load generator and the sink hold one per connection): expect a failure" >&2
    fi
    for ((r = 0; r < rounds; r++)); do
        for b in "${!builds[@]}"; do
            stdinRound "${builds[$b]}" >> "$work/stdin.$n.$b"
            sinkRound "${builds[$b]}" "$n" >> "$work/sink.$n.$b"
        done
    done
done

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
column() { grep -v failed "$2" | cut -d' ' -f"$1" | median; }
printf '%-7s %6s %11s %11s %6s %10s %10s %9s %9s %9s\n' build conns "stdin/s" "sink/s" share \
    "stdin CPU" "sink CPU" "stdin pk" "sink pk" connect
for n in "${conns[@]}"; do
    for b in "${!builds[@]}"; do
        in=$work/stdin.$n.$b
        out=$work/sink.$n.$b
        if ! grep -qv failed "$in" || ! grep -qv failed "$out"; then
            printf '%-7s %6s %s\n' "${names[$b]}" "$n" "failed (see above)"
            continue
        fi
        awk -v l="${names[$b]}" -v n="$n" -v ir="$(column 1 "$in")" -v or="$(column 1 "$out")" \
            -v ic="$(column 2 "$in")" -v oc="$(column 2 "$out")" -v ip="$(column 3 "$in")" \
            -v op="$(column 3 "$out")" -v cs="$(column 4 "$out")" \
            'BEGIN { printf "%-7s %6d %11.0f %11.0f %5.0f%% %8.2fus %8.2fus %7.1fMB %7.1fMB %8.2fs\n",
                     l, n, ir, or, or * 100 / ir, ic, oc, ip / 1024, op / 1024, cs }'
    done
done
echo "(CPU per message: of the tapcat process; the sink's includes opening and closing its" \
    "connections. connect: the load generator's time to open them all, outside the sink's rate)"

# Heap allocations per frame in the sink's steady state: the counter of throughput.sh, over N/2
# and N messages, read with SIGUSR2 since the sink ends by a signal, not by exiting.
counter=$bin/bench/libtapcat_alloc_counter.so
# Sets `allocated` to the count after the sink has taken the stream. Not run in a subshell: the
# sink must stay a child of this shell for stop() to end it.
allocations() { # <stream> <connections>
    rm -f "$work/alloc"
    TAPCAT_ALLOC_COUNT=$work/alloc LD_PRELOAD=$counter "$tapcat" -L -l 127.0.0.1:0 \
        > /dev/null 2> /dev/null &
    local sink=$!
    pids+=("$sink")
    local port
    awaitPort "$sink"
    "$loadgen" "$port" "$2" "$1" "$limit" > /dev/null 2>&1 || true
    # Until its CPU stands still: every frame converted.
    local ticks=-1 previous=-2
    while [ "$ticks" != "$previous" ]; do
        previous=$ticks
        nap 0.3
        ticks=$(sed 's/^.*) //' "/proc/$sink/stat" | awk '{ print $12 + $13 }')
    done
    kill -USR2 "$sink"
    nap 0.2
    stop "$sink"
    allocated=$(cat "$work/alloc" 2>/dev/null || echo 0)
}
if [ -e "$counter" ]; then
    half=$((count / 2))
    "$bin/examples/tapcat_gensample" "$half" 1 > "$work/half"
    for n in 1 100; do
        allocations "$work/half" "$n"
        a=$allocated
        allocations "$stream" "$n"
        b=$allocated
        awk -v n="$n" -v a="$a" -v b="$b" -v m="$((count - half))" \
            'BEGIN { printf "allocations per frame in the sink, %d connection(s): %.3f\n", n, (b - a) / m }'
    done
fi
