#!/usr/bin/env bash
# Documents per second against the number of CPUs tapcat may run on. tapcat converts on as many
# threads as CPUs it is allowed (its affinity mask), so running it under `taskset -c` with k CPUs
# is how a machine of k CPUs is imitated; with one CPU it takes the one-thread path. Rows:
#
#   standard input, `tapcat -L` and indented `tapcat`, each into /dev/null, into a pipe read by
#   `cat` and into a regular file (removed after each round); `tapcat -d -L` into /dev/null;
#   the sink, `tapcat -L -l 127.0.0.1:0` into /dev/null, fed by the load generator over 1, 1000
#   and 10000 loopback connections; and, as the floor of the pipe row, `cat` moving the same
#   `tapcat -L` output (converted once, beforehand) into /dev/null and into the same kind of pipe,
#   grown first to 1 MiB (bench/growpipe.py), larger than tapcat's: what the kernel alone
#   costs per document to carry those bytes through a pipe, which no writer can spend less than.
#   In the default 64 KiB pipe cat itself would wait on every write, a floor too low to compare
#   with. The pipe row can reach the /dev/null row's rate at best by that margin.
#
# Per row and CPU count: documents per second, CPU per message (user + sys of the tapcat process
# alone, every thread of it), peak RSS, the rate as a multiple of the same row's rate on one
# CPU in the same run, and for the sink rows their share of the rate of `tapcat -L` from standard
# input into /dev/null on as many CPUs (the same output, the same build). Each figure is the median of ROUNDS rounds; a round goes over every CPU
# count and every row, so that a busy moment of the shared machine falls on many rows a little
# rather than on one row a lot.
#
# Pinning. tapcat gets the first k CPUs this script may use (its own affinity, in the kernel's
# order). Everything else (the load generator, the `cat` behind the pipe, and this shell, which
# polls) is pinned to the CPUs left over, so that it neither takes tapcat's CPUs nor is starved
# by it; when k is every CPU, nothing is left over and they run unpinned among tapcat's threads
# (that row then measures a machine with its senders on it).
# The load generator is one thread: at large k it may be what limits the sink rows, which shows
# as a sink rate that stops growing while CPU per message stays flat.
#
# Timing. Standard input: from the start of tapcat to its exit (into the pipe: the reader has at
# most a pipe buffer left then). The sink: from the load generator's first send, after every
# connection is open, to tapcat's last write, seen as the last growth of the bytes it has written
# (/proc/PID/io, polled every 5 ms, so the sink figures are good to a few ms); the counters it
# logs on SIGUSR1 must then say that every document was written, or the round counts as failed.
# CPU is counted in clock ticks (10 ms): a stream of a few thousand messages gives no useful CPU
# per message.
#
#   bench/cores.sh [messages]            default 1000000
#   CPUS="1 2 4" bench/cores.sh 300000   the CPU counts (default 1 2 3 4 6 8 and all, capped to
#                                        what this script may use)
#   ROUNDS=5                             rounds, median shown (default 3)
#   CONNS="1 1000 10000"                 the sink's connection counts
#   OTHER=/path/to/tapcat                adds that build's rows, e.g. the one-thread build of an
#                                        older commit
#   TAPCAT=/path/to/tapcat               the binary measured (default $BUILD/tapcat)
#   BUILD=dir                            where tapcat_gensample and tapcat_loadgen are
#                                        (default build/release)
#   OUTDIR=dir                           where the regular-file rows write (default the scratch
#                                        directory under /tmp)
#   LIMIT=seconds                        bound of one run (default 300)
#
# Needs `make build` (release) and `cmake --build --preset release --target tapcat_loadgen`.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C
count=${1:-1000000}
rounds=${ROUNDS:-3}
limit=${LIMIT:-300}
bin=${BUILD:-build/release}
tapcat=${TAPCAT:-$bin/tapcat}
loadgen=$bin/bench/tapcat_loadgen
read -r -a conns <<< "${CONNS:-1 1000 10000}"
# shellcheck source=bench/lib.sh
. bench/lib.sh
requireTools "$tapcat" "$loadgen" "$bin/examples/tapcat_gensample" ${OTHER:+"$OTHER"}
for tool in taskset /usr/bin/time timeout; do
    command -v "$tool" > /dev/null || { echo "${0##*/}: $tool is missing" >&2; exit 1; }
done

# The CPUs this script may use, one per element, from a list such as "0-3,8,10-11".
allowedList=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
allowed=()
IFS=, read -r -a ranges <<< "$allowedList"
for range in "${ranges[@]}"; do
    if [[ $range == *-* ]]; then
        for ((c = ${range%-*}; c <= ${range#*-}; c++)); do allowed+=("$c"); done
    else
        allowed+=("$range")
    fi
done
total=${#allowed[@]}

# The CPU counts, each at most $total, in order, once each; 1 always, as the reference.
read -r -a wanted <<< "${CPUS:-1 2 3 4 6 8 $total}"
cpus=()
for k in 1 "${wanted[@]}"; do
    if ! [[ $k =~ ^[0-9]+$ ]] || [ "$k" -lt 1 ]; then
        echo "${0##*/}: bad CPU count: $k" >&2
        exit 1
    fi
    [ "$k" -le "$total" ] || { echo "note: $k CPUs asked for, $total available: using $total" >&2; k=$total; }
    cpus+=("$k")
done
read -r -a cpus <<< "$(printf '%s\n' "${cpus[@]}" | sort -n -u | tr '\n' ' ')"

begin cores
deferSignals
outdir=${OUTDIR:-$work}
if ! [ -d "$outdir" ] || ! [ -w "$outdir" ]; then
    echo "${0##*/}: $outdir is not a writable directory" >&2
    exit 1
fi
outfile=$outdir/tapcat-cores.$$.out
# The file rows' output is not in $work when OUTDIR points elsewhere: it goes at exit too.
trap 'rm -f "$outfile"; cleanup' EXIT

stream=$work/stream
"$bin/examples/tapcat_gensample" "$count" 1 > "$stream"
# The floor rows' input: what the -L rows write.
documentFile=$work/documents
TZ=UTC "$tapcat" -L < "$stream" > "$documentFile" 2> /dev/null
checkSignals
hard=$(ulimit -Hn)
for n in "${conns[@]}"; do
    if [ "$((n + 8))" -gt "$hard" ]; then
        echo "note: $n connections need more descriptors than the hard limit $hard allows" \
            "(the load generator and the sink hold one per connection): expect a failure" >&2
    fi
done
model=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo)
echo "stream: $count messages, $(stat -c %s "$stream") bytes; $rounds round(s), median shown;" \
    "CPU counts: ${cpus[*]} of $total usable (${allowedList}; ${model:-unknown CPU});" \
    "file rows into $outdir"

# What the floor's pipe is grown to: the most a pipe may usually have (pipe-max-size), so that cat
# seldom finds it full, and the floor is what the kernel's copying alone costs.
floorPipeBytes=$((1 << 20))

# tapcat's CPUs and the rest, as taskset lists, for k CPUs.
cpuSets() { # <k>: sets `mine` and `rest` ("" when none is left)
    local IFS=,
    mine="${allowed[*]:0:$1}"
    rest="${allowed[*]:$1}"
}

# Puts this shell, and so whatever it starts next, on the CPUs tapcat does not have.
pinShell() { # <k>
    local mine rest
    cpuSets "$1"
    taskset -pc "${rest:-$allowedList}" "$$" > /dev/null
}

# One standard-input round: prints "rate cpu_per_msg peak_kb" or "failed".
# Output: null, pipe or file. The input is the stream, or the file `input` names.
stdinRound() { # <tapcat> <output> <k> [args...]
    local bin=$1 output=$2 k=$3 mine rest source=${input:-$stream}
    shift 3
    cpuSets "$k"
    local reader="" target=/dev/null
    case $output in
        pipe)
            target=$work/fifo
            rm -f "$target" && mkfifo "$target"
            cat < "$target" > /dev/null &
            reader=$!
            pids+=("$reader")
            ;;
        file) target=$outfile ;;
    esac
    local start=$EPOCHREALTIME
    /usr/bin/time -o "$work/time" -f '%U %S %M' timeout -k 5 "$limit" \
        taskset -c "$mine" "$bin" "$@" < "$source" > "$target" 2> "$work/stdin.err" &
    local conv=$!
    pids+=("$conv")
    local status=0
    wait "$conv" || status=$?
    local end=$EPOCHREALTIME
    checkSignals
    stop "$conv"
    if [ -n "$reader" ]; then
        waitFor 10 "$reader" || echo "  stdin into a pipe: the reader did not end" >&2
        stop "$reader"
    fi
    rm -f "$outfile"
    if [ "$status" != 0 ]; then
        case $status in
            124) echo "  stdin, $k CPUs, $bin $*: no end within ${limit}s" >&2 ;;
            *) echo "  stdin, $k CPUs, $bin $*: exit status $status: $(tail -n 2 "$work/stdin.err")" >&2 ;;
        esac
        echo failed
        return
    fi
    local user sys rss
    read -r user sys rss < <(tail -n 1 "$work/time")
    awk -v n="$count" -v a="$start" -v b="$end" -v u="$user" -v s="$sys" -v r="$rss" \
        'BEGIN { printf "%.0f %.3f %d\n", n / (b - a), (u + s) * 1e6 / n, r }'
}

# Sets `written`: the bytes process $1 has handed to write() so far, every descriptor and thread
# together; "" once it is gone.
writtenBytes() { # <pid>
    written=""
    local key value
    while read -r key value; do
        if [ "$key" = wchar: ]; then
            written=$value
            return
        fi
    done 2> /dev/null < "/proc/$1/io" || true
}

cpuTicks() { # <pid>: user + sys clock ticks of the process, ended threads included
    sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | awk '{ print $12 + $13 }'
}

# One sink round with $3 connections: prints "rate cpu_per_msg peak_kb" or "failed".
sinkRound() { # <tapcat> <k> <connections>
    local bin=$1 k=$2 n=$3 mine rest what="sink, $2 CPUs, $3 connections"
    cpuSets "$k"
    rm -f "$work/sent" "$work/sink.err"
    taskset -c "$mine" "$bin" -L -l 127.0.0.1:0 > /dev/null 2> "$work/sink.err" &
    local sink=$!
    pids+=("$sink")
    local port
    awaitPort "$sink"
    checkSignals
    if [ -z "$port" ]; then
        echo "  $what: no listening port: $(tail -n 2 "$work/sink.err")" >&2
        stop "$sink"
        echo failed
        return
    fi
    "$loadgen" "$port" "$n" "$stream" "$limit" > "$work/sent" 2> "$work/loadgen.err" &
    local gen=$!
    pids+=("$gen")
    # Until the load generator is done and the sink has written nothing for 0.3 s; the time of
    # the sink's last write is the end of the round.
    local ok=1 end=$((SECONDS + limit)) genDone="" written previous="" lastWrite="" quiet=""
    while true; do
        writtenBytes "$sink"
        if [ -z "$written" ]; then
            echo "  $what: tapcat ended early: $(tail -n 2 "$work/sink.err")" >&2
            ok=0
            break
        fi
        local now=$EPOCHREALTIME
        if [ "$written" != "$previous" ]; then
            previous=$written
            lastWrite=$now
            quiet=""
        elif [ -n "$genDone" ]; then
            # In microseconds, from the clock's "seconds.micros" (LC_ALL=C), without a process.
            [ -n "$quiet" ] || quiet=${now/./}
            [ "$((${now/./} - quiet))" -lt 300000 ] || break
        fi
        if [ -z "$genDone" ] && ! kill -0 "$gen" 2>/dev/null; then
            local status=0
            wait "$gen" || status=$?
            genDone=1
            if [ "$status" != 0 ]; then
                echo "  $what: the load generator failed: $(head -n 3 "$work/loadgen.err")" >&2
                ok=0
                break
            fi
        fi
        if [ "$SECONDS" -ge "$end" ]; then
            echo "  $what: no end within ${limit}s" >&2
            ok=0
            break
        fi
        nap 0.005
        checkSignals
    done
    stop "$gen"
    # Once its CPU stands still (the closed connections dealt with): the process's CPU and its
    # peak memory, then the counters, which say whether every document was written.
    local ticks=-1 previousTicks=-2 peak=0 settle=$((SECONDS + 5))
    while [ "$ok" = 1 ] && [ "$ticks" != "$previousTicks" ] && [ "$SECONDS" -lt "$settle" ] &&
        ours "$sink"; do
        previousTicks=$ticks
        nap 0.1
        checkSignals
        ticks=$(cpuTicks "$sink")
        ticks=${ticks:--1}
    done
    local documents=""
    if [ "$ok" = 1 ] && ours "$sink"; then
        peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$sink/status")
        signal USR1 "$sink"
        local until=$((SECONDS + 5))
        while [ -z "$documents" ] && [ "$SECONDS" -lt "$until" ]; do
            documents=$(sed -n 's/.*\*\*\* Counters: \([0-9]*\) documents written.*/\1/p' \
                "$work/sink.err" | tail -n 1)
            [ -n "$documents" ] || nap 0.02
            checkSignals
        done
    fi
    stop "$sink"
    local sendStart
    sendStart=$(field send_start "$work/sent")
    if [ "$ok" = 1 ] && [ "$documents" != "$count" ]; then
        echo "  $what: ${documents:-no count of} documents written, of $count;" \
            "load generator: $(cat "$work/sent" 2>/dev/null)" >&2
        ok=0
    fi
    if [ "$ok" = 0 ] || [ -z "$sendStart" ] || [ "$ticks" -lt 0 ]; then
        echo failed
        return
    fi
    awk -v n="$count" -v a="$sendStart" -v b="$lastWrite" -v t="$ticks" -v hz="$(getconf CLK_TCK)" \
        -v r="$peak" 'BEGIN { printf "%.0f %.3f %d\n", n / (b - a), t / hz * 1e6 / n, r }'
}

# The rows: a label, then how a round of it is run (kind, output or connections, tapcat's
# arguments).
labels=()
kinds=()
declare -A into=([null]=/dev/null [pipe]="a pipe" [file]="a file")
for output in null pipe file; do
    labels+=("stdin -L into ${into[$output]}" "stdin indented into ${into[$output]}")
    kinds+=("stdin $output -L" "stdin $output")
done
labels+=("stdin -d -L into /dev/null")
kinds+=("stdin null -d -L")
labels+=("floor: cat of the -L output into /dev/null"
    "floor: cat of the -L output into a pipe of $((floorPipeBytes >> 10)) KiB")
kinds+=("floor null" "floor pipe")
for n in "${conns[@]}"; do
    plural=s
    [ "$n" != 1 ] || plural=""
    labels+=("sink -L, $n connection$plural, into /dev/null")
    kinds+=("sink $n")
done
measuredBuilds "$tapcat"

export TZ=UTC
for ((r = 0; r < rounds; r++)); do
    echo "round $((r + 1)) of $rounds" >&2
    for k in "${cpus[@]}"; do
        pinShell "$k"
        for i in "${!labels[@]}"; do
            read -r -a kind <<< "${kinds[$i]}"
            for b in "${!builds[@]}"; do
                # cat is one thread, and the same whatever build: once, on the first CPU count.
                if [ "${kind[0]}" = floor ] && { [ "$b" != 0 ] || [ "$k" != "${cpus[0]}" ]; }; then
                    continue
                fi
                if [ "${kind[0]}" = stdin ]; then
                    stdinRound "${builds[$b]}" "${kind[1]}" "$k" "${kind[@]:2}"
                elif [ "${kind[0]}" = floor ]; then
                    input=$documentFile stdinRound bench/growpipe.py "${kind[1]}" "$k" \
                        "$floorPipeBytes" cat
                else
                    sinkRound "${builds[$b]}" "$k" "${kind[1]}"
                fi >> "$work/row.$i.$b.$k"
                checkSignals
            done
        done
    done
done
taskset -pc "$allowedList" "$$" > /dev/null

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
column() { { grep -v failed "$2" 2> /dev/null || true; } | cut -d' ' -f"$1" | median; }
echo
echo "| build | row | CPUs | docs/s | × 1 CPU | of stdin | CPU/msg µs | peak MB |"
echo "|---|---|--:|--:|--:|--:|--:|--:|"
for i in "${!labels[@]}"; do
    for b in "${!builds[@]}"; do
        base=$(column 1 "$work/row.$i.$b.1")
        for k in "${cpus[@]}"; do
            file=$work/row.$i.$b.$k
            [ -e "$file" ] || continue # the floor rows: once only
            rate=$(column 1 "$file")
            if [ -z "$rate" ]; then
                echo "| ${names[$b]} | ${labels[$i]} | $k | failed | | | |"
                continue
            fi
            # The sink rows beside standard input's -L row into /dev/null (the first row), same
            # build and CPUs: the sink's share of what the conversion alone reaches there.
            stdin=$(column 1 "$work/row.0.$b.$k")
            awk -v l="${labels[$i]}" -v name="${names[$b]}" -v k="$k" -v rate="$rate" \
                -v base="$base" -v c="$(column 2 "$file")" -v p="$(column 3 "$file")" \
                -v stdin="${stdin:-0}" \
                -v bad="$(grep -c failed "$file" || true)" 'BEGIN {
                    ratio = base > 0 ? sprintf("%.2f", rate / base) : "-"
                    note = bad > 0 ? sprintf(" (%d failed)", bad) : ""
                    share = l ~ /^sink/ && stdin > 0 ? sprintf("%.0f %%", rate * 100 / stdin) : ""
                    if (l ~ /^floor/) name = "cat"
                    printf "| %s | %s | %d | %.0f%s | %s | %s | %.2f | %.1f |\n",
                           name, l, k, rate, note, ratio, share, c, p / 1024 }'
        done
    done
done
echo
echo "(docs/s: median of $rounds round(s) of $count messages; × 1 CPU: against the same row and" \
    "build on one CPU in this run; CPU/msg: user + sys of tapcat alone (of cat on the floor" \
    "rows, per document it moves); peak: its maximum RSS." \
    "tapcat on the first k of CPUs $allowedList, senders and readers on the rest)"
