#!/usr/bin/env bash
# Honest senders under attack: documents per second of `tapcat -L -l` fed by a load generator
# over a few honest connections, once alone and once while an attacker (tapcat_attacker) holds
# its connections against the same sink, on the same stream, round after round in one run. Per
# attack: both rates and their ratio, and the sink's peak memory and log size under attack.
#
# A round is timed from the honest senders' first send (after the attack is in place) to the
# arrival of their last document at the counter; a round that does not end within LIMIT seconds
# is shown as "stalled". Every process started is stopped at the end of its round.
#
#   bench/attack.sh [messages]                 default 1000000 (some 2 s a round)
#   TAPCAT=/path/to/tapcat   the binary measured (default $BUILD/tapcat)
#   BUILD=dir                where tapcat_loadgen, tapcat_attacker and tapcat_gensample are
#                            (default build/release)
#   HONEST=n                 honest connections (default 10)
#   LIMIT=seconds            bound of one round (default 30)
#   ROUNDS=n                 rounds of each, alone and attacked in turn (default 3); the median
#                            is shown
#   ATTACKS="name ..."       the attacks to run (default all; names as in the table below)
#
# Needs `cmake --build --preset release --target tapcat tapcat_loadgen tapcat_attacker
# tapcat_gensample`.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C TZ=UTC
count=${1:-1000000}
build=${BUILD:-build/release}
tapcat=${TAPCAT:-$build/tapcat}
loadgen=$build/bench/tapcat_loadgen
attacker=$build/bench/tapcat_attacker
gensample=$build/examples/tapcat_gensample
honest=${HONEST:-10}
limit=${LIMIT:-30}
rounds=${ROUNDS:-3}
# shellcheck source=bench/lib.sh
. bench/lib.sh
requireTools "$tapcat" "$loadgen" "$attacker" "$gensample"

# name, attacker kind, attacking connections, descriptor limit of the sink (0: as it is).
# The last one fills the sink's descriptors: the honest senders find none free.
table=(
    "length-only length-only 600 0"
    "short-by-one short-by-one 600 0"
    "http http 2000 0"
    "tls tls 2000 0"
    "trickle trickle 600 0"
    "renew renew 600 0"
    "reconnect reconnect 600 0"
    "bad-frame bad-frame 10 0"
    "empty empty 4 0"
    "idle-at-limit idle 1024 1024"
)

begin attack

stream=$work/stream
"$gensample" "$count" 1 > "$stream"
echo "stream: $count messages, $(stat -c %s "$stream") bytes, over $honest honest connections;" \
    "$rounds round(s) of at most ${limit}s each, median shown; descriptor limit $(ulimit -Sn) (hard $(ulimit -Hn))"

# One round: prints "rate peak_kb log_bytes", with "stalled/N" for the rate when only N documents
# arrived in time. Arguments: kind connections nofile ("" kind: no attack).
round() {
    local kind=$1 n=$2 nofile=$3 fifo=$work/fifo
    rm -f "$fifo" "$work/attack.out" && mkfifo "$fifo"
    "$loadgen" --count "$count" < "$fifo" > "$work/counted" &
    local counter=$!
    pids+=("$counter")
    local wrap=()
    [ "$nofile" = 0 ] || wrap=(prlimit "--nofile=$nofile:$nofile")
    "${wrap[@]}" "$tapcat" -L -l 127.0.0.1:0 > "$fifo" 2> "$work/sink.err" &
    local sink=$!
    pids+=("$sink")
    local port
    awaitPort "$sink"
    if [ -z "$port" ]; then
        stop "$sink"
        stop "$counter"
        echo "stalled/0 0 0"
        return
    fi
    local attack=""
    if [ -n "$kind" ]; then
        "$attacker" "$port" "$kind" "$n" $((limit * 2 + 30)) > "$work/attack.out" \
            2> "$work/attack.err" &
        attack=$!
        pids+=("$attack")
        local end=$((SECONDS + 30))
        while ! grep -q '^ready' "$work/attack.out" 2>/dev/null; do
            if [ "$SECONDS" -ge "$end" ] || ! kill -0 "$attack" 2>/dev/null; then
                echo "  $kind: the attacker did not get its connections open:" \
                    "$(head -c 300 "$work/attack.err")" >&2
                break
            fi
            nap 0.02
        done
        # The sink has read what the attack opened with.
        nap 0.5
    fi
    "$loadgen" "$port" "$honest" "$stream" "$limit" > "$work/sent" 2> "$work/loadgen.err" &
    local gen=$!
    pids+=("$gen")
    waitFor "$limit" "$counter" || true
    local peak
    peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$sink/status" 2>/dev/null || echo 0)
    stop "$gen"
    [ -z "$attack" ] || stop "$attack"
    stop "$sink"
    stop "$counter"
    local seen last sendStart logBytes
    readReports
    logBytes=$(stat -c %s "$work/sink.err")
    if [ "${seen:-0}" != "$count" ] || [ -z "$sendStart" ]; then
        echo "stalled/${seen:-0} ${peak:-0} $logBytes"
        return
    fi
    awk -v n="$count" -v a="$sendStart" -v b="$last" -v p="${peak:-0}" -v l="$logBytes" \
        'BEGIN { printf "%.0f %d %d\n", n / (b - a), p, l }'
}

# The median line by rate; a stalled round counts as the slowest.
median() {
    sed 's|^stalled/|-1 stalled/|' | sort -g -k1,1 | awk '{ v[NR] = $0 } END { print v[int((NR + 1) / 2)] }' |
        sed 's|^-1 ||'
}

printf '%-14s %6s %12s %12s %7s %9s %10s\n' attack conns "without/s" "with/s" ratio "peak" "log"
for row in "${table[@]}"; do
    read -r name kind n nofile <<< "$row"
    if [ -n "${ATTACKS:-}" ] && [[ " $ATTACKS " != *" $name "* ]]; then continue; fi
    # Alone and attacked in turn, ROUNDS times; not in a subshell: the processes of a round must
    # stay this shell's children for stop().
    : > "$work/base"
    : > "$work/with"
    for ((r = 0; r < rounds; r++)); do
        round "" 0 "$nofile" >> "$work/base"
        round "$kind" "$n" "$nofile" >> "$work/with"
    done
    read -r base _ _ < <(median < "$work/base")
    read -r with peak log < <(median < "$work/with")
    if [[ $base == stalled/* ]]; then
        printf '%-14s %6s %s\n' "$name" "$n" "stalled without the attack (${base#*/} of $count)"
    elif [[ $with == stalled/* ]]; then
        awk -v m="$name" -v n="$n" -v b="$base" -v w="stalled (${with#*/} of $count)" -v p="$peak" \
            -v l="$log" 'BEGIN { printf "%-14s %6d %12.0f %12s %7s %7.1fMB %8.1fMB\n",
                                 m, n, b, w, "0%", p / 1024, l / 1048576 }'
    else
        awk -v m="$name" -v n="$n" -v b="$base" -v w="$with" -v p="$peak" -v l="$log" \
            'BEGIN { printf "%-14s %6d %12.0f %12.0f %6.0f%% %7.1fMB %8.1fMB\n",
                     m, n, b, w, w * 100 / b, p / 1024, l / 1048576 }'
    fi
done
echo "(without/with: honest documents per second, alone and beside the attack on the same sink" \
    "binary and stream; peak: the sink's peak resident size under attack; log: its stderr in" \
    "that round)"
