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
for tool in "$tapcat" "$loadgen" "$attacker" "$gensample"; do
    [ -x "$tool" ] || { echo "attack.sh: $tool is missing: build it first" >&2; exit 1; }
done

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

work=$(mktemp -d /tmp/tapcat-attack.XXXXXX)
# Every process this script starts, until it is stopped; only these are ever signalled, and only
# while they are still this shell's children (a pid that ended may have been reused).
pids=()
ours() { [ "$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f2)" = "$$" ]; }
signal() { if ours "$2"; then kill "-$1" "$2" 2>/dev/null || true; fi; }
cleanup() {
    local pid
    for pid in "${pids[@]}"; do signal TERM "$pid"; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    [ -z "${napfd:-}" ] || exec {napfd}>&-
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A pause without starting a process: a read that times out on a fifo nobody writes to.
mkfifo "$work/nap"
exec {napfd}<>"$work/nap"
nap() { read -r -t "$1" -u "$napfd" _ || true; }

waitFor() { # <seconds> <pid>: false if it is still running then
    local end=$((SECONDS + $1))
    while kill -0 "$2" 2>/dev/null; do
        [ "$SECONDS" -lt "$end" ] || return 1
        nap 0.02
    done
}

stop() { # <pid>: ends one of our processes and forgets it
    signal TERM "$1"
    waitFor 10 "$1" || signal KILL "$1"
    wait "$1" 2>/dev/null || true
    local keep=() pid
    for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || keep+=("$pid"); done
    pids=("${keep[@]}")
}

# The port that process $1 listens on, from its socket inodes and the kernel's TCP tables.
listeningPort() {
    local link inodes=" "
    for link in /proc/"$1"/fd/*; do
        link=$(readlink "$link" 2>/dev/null) || continue
        [[ $link == socket:\[*\] ]] && inodes+="${link:8:-1} "
    done
    local hex
    hex=$(awk -v list="$inodes" '$4 == "0A" && index(list, " " $10 " ") { split($2, a, ":"); print a[2]; exit }' \
        /proc/net/tcp /proc/net/tcp6 2>/dev/null)
    [ -n "$hex" ] && echo $((16#$hex))
}

field() { # <key> <file>: the value after key in a "key value ..." line
    awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) { print $(i + 1); exit } }' "$2" \
        2>/dev/null || true
}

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
    local port="" end=$((SECONDS + 10))
    while [ -z "$port" ] && [ "$SECONDS" -lt "$end" ] && kill -0 "$sink" 2>/dev/null; do
        port=$(listeningPort "$sink") || nap 0.02
    done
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
        end=$((SECONDS + 30))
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
    seen=$(field documents "$work/counted")
    last=$(field last "$work/counted")
    sendStart=$(field send_start "$work/sent")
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
