#!/usr/bin/env bash
# The store route (tapcat-store@.service and tapcat-store-load) on loopback, in one run: a
# ClickHouse server of its own with the tables of packaging/tapcat-store.sql, the sink started
# by the unit's command (packaging/tapcat-store-sink), the loader started whenever a closed file
# is there (as tapcat-store-load@.path does), and a load generator that sends N messages over C
# connections as fast as the sink takes them. Printed: the CPU per message of each part (the
# sink, tapcat itself; the spool that it writes into; the loader with clickhouse-client; the
# server, from the start of the load generator until every row is in, the background merges
# meanwhile included), and the end to end rate: N over the time from the first message sent
# until the table holds N rows (the load generator's own start, which reads and deals the
# stream before it connects, is left out). That time includes the route's delay for the first
# and the last lines (the spool closes a file about a second after its first line, the loader's
# clients take a file each), which is also printed on its own: the rate between the first
# rows and the last is the one the route keeps up with, steady. Then the merges that the server
# runs after the last row, until none has run for 10 seconds: how long they took after it, and
# their CPU per message; and what the table holds at the end, rows and messages (its distinct
# sorting keys, counted with FINAL), which must be N.
#
#   bench/store.sh [messages] [connections]      default 6000000 over 608
#   BUILD=dir     where tapcat, examples/tapcat_gensample and bench/tapcat_loadgen are
#                 (default build/release)
#   ROUTE=dir     the route's scripts and tables measured (default packaging), e.g. those of an
#                 older commit from `git archive`, for a before/after in one run each
#   LIMIT=seconds bound of the run (default 300)
#
# Needs clickhouse-server and clickhouse-client (make test-integration installs them) and what the
# route itself needs. Every process started here is stopped by its id at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C
count=${1:-6000000}
conns=${2:-608}
limit=${LIMIT:-300}
bin=${BUILD:-build/release}
route=$(realpath "${ROUTE:-packaging}")
# shellcheck source=bench/lib.sh
. bench/lib.sh
requireTools "$bin/tapcat" "$bin/examples/tapcat_gensample" "$bin/bench/tapcat_loadgen"
for tool in clickhouse-server clickhouse-client; do
    command -v "$tool" >/dev/null || { echo "store.sh: $tool is missing" >&2; exit 1; }
done
tapcat=$(realpath "$bin/tapcat")

begin store
deferSignals
hz=$(getconf CLK_TCK)
cpu() { # <pid>: user + system CPU ticks of a running process
    awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0
}
# A port where nothing listens and that no socket holds as its own port (an outgoing
# connection's, where the system's ephemeral ports reach this low, would make a bind fail).
freePort() {
    local p
    while :; do
        p=$((20000 + RANDOM % 20000))
        ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && [ -z "$(ss -Htan "sport = :$p" 2>/dev/null)" ] &&
            { echo "$p"; return; }
    done
}

# The server, as the integration test configures it: loopback only, its files in the scratch
# directory, no look-up of its own name.
fail() { echo "bench/store.sh: $*" >&2; exit 1; }
. tests/integration/lib.sh
host_name_is_local || fail "no server started"
ch() { clickhouse-client --host 127.0.0.1 --port "$chPort" "$@"; }
# A port found free may be taken before the server binds it: then it is started on another.
for _ in 1 2 3 4 5; do
    chPort=$(freePort)
    write_server_config "$work/ch" "$chPort" 4000000000 "$chPort"
    clickhouse-server --config-file="$work/ch/config.xml" >"$work/ch/stdout.log" 2>&1 &
    server=$!
    pids+=("$server")
    await_server "$work/ch" ch && break
    stop "$server"
    checkSignals
done
ch --query 'SELECT 1' >/dev/null 2>&1 || fail "no free port for the ClickHouse server in five tries"
ch --multiquery <"$route/tapcat-store.sql"

stream=$work/stream
"$bin/examples/tapcat_gensample" "$count" 1 >"$stream"
echo "route: $route; $count messages ($(stat -c %s "$stream") bytes of frames) over $conns connections;" \
    "ClickHouse $(ch --query 'SELECT version()'), $(nproc) cores"

# The sink, by the unit's command: tapcat-store-sink becomes tapcat, its spool a child of it.
mkdir -p "$work/bin" "$work/log"
ln -s "$tapcat" "$work/bin/tapcat"
export PATH="$route:$work/bin:$PATH"
dir=$work/log/sink
# A port may still be taken before the sink binds it: tapcat then ends, and the sink starts again
# on another.
for _ in 1 2 3 4 5; do
    sinkPort=$(freePort)
    tapcat-store-sink "127.0.0.1:$sinkPort" "$dir" 2>"$work/sink.log" &
    sink=$!
    pids+=("$sink")
    for _ in $(seq 1 300); do
        grep -q -e 'Listening on' -e 'address already in use' "$work/sink.log" && break
        checkSignals
        nap 0.1
    done
    grep -q 'Listening on' "$work/sink.log" && break
    stop "$sink"
done
grep -q 'Listening on' "$work/sink.log" || fail "the sink did not listen: $(tail -n 1 "$work/sink.log")"
spool=$(pgrep -P "$sink" | head -n 1) || true
[ -n "$spool" ] || fail "the sink has no spool process"
spoolName=$(cat "/proc/$spool/comm")

# The path unit, played: a loader whenever a closed file is there, until $work/done exists; the
# loader's CPU and that of everything it runs is what /usr/bin/time reports for this loop.
cat >"$work/path-unit.sh" <<'EOF'
#!/bin/bash
# path-unit.sh <log directory> <done file> <port>
while :; do
    if compgen -G "$1/@*.s" >/dev/null; then
        tapcat-store-load "$1" bench:sink --host 127.0.0.1 --port "$3" 2>>"$1.loader.log"
    elif [ -e "$2" ]; then
        exit 0
    else
        sleep 0.2
    fi
done
EOF
export TAPCAT_STORE_LINGER=2 TAPCAT_STORE_RETRY=1
/usr/bin/time -o "$work/loader.time" -f '%U %S' bash "$work/path-unit.sh" "$dir" "$work/done" "$chPort" &
loader=$!
pids+=("$loader")

server0=$(cpu "$server")
start=$EPOCHREALTIME
"$bin/bench/tapcat_loadgen" "$sinkPort" "$conns" "$stream" "$limit" >"$work/sent" &
gen=$!
pids+=("$gen")
rows() { ch --query 'SELECT count() FROM dns.messages' 2>/dev/null || echo 0; }
first=""
n=0
end=$((SECONDS + limit))
while [ "$n" -lt "$count" ] && [ "$SECONDS" -lt "$end" ]; do
    checkSignals
    nap 0.1
    n=$(rows)
    [ -z "$first" ] && [ "$n" -gt 0 ] && { first=$EPOCHREALTIME; firstRows=$n; }
done
done_at=$EPOCHREALTIME
[ "$n" -ge "$count" ] || echo "store.sh: only $n of $count rows within ${limit}s" >&2
serverDone=$(cpu "$server")
waitFor 30 "$gen" || echo "store.sh: the load generator is still sending" >&2
# The load generator's line: "... send_start <realtime of the first send> send_s <seconds> ...".
read -r sendStart sendSeconds < <(awk '{ for (i = 1; i < NF; i++) { if ($i == "send_start") a = $(i + 1);
    if ($i == "send_s") b = $(i + 1) } } END { print (a == "" ? 0 : a), (b == "" ? 0 : b) }' "$work/sent")
[ "$sendStart" != 0 ] || { echo "store.sh: the load generator said nothing of its first send" >&2; sendStart=$start; }
sinkCpu=$(cpu "$sink")
spoolCpu=$(cpu "$spool")
serverCpu=$((serverDone - server0))
touch "$work/done"
stop "$sink"
waitFor 60 "$loader" || echo "store.sh: the loader did not end" >&2
wait "$loader" 2>/dev/null || true
read -r lu ls <"$work/loader.time"

# The merges after the last row: the server merges the table's parts in the background, when it
# chooses, also after the inserts have ended. They are over once no merge of the table has run
# for 10 seconds in a row; their time is from the last row to the end of the last merge seen.
merging() {
    ch --query "SELECT count() FROM system.merges WHERE database = 'dns' AND table = 'messages'" 2>/dev/null || echo 0
}
parts() {
    ch --query "SELECT count() FROM system.parts WHERE database = 'dns' AND table = 'messages' AND active" 2>/dev/null
}
partsAtLast=$(parts)
mergedAt=$done_at
quietSince=$SECONDS
end=$((SECONDS + limit))
while [ $((SECONDS - quietSince)) -lt 10 ] && [ "$SECONDS" -lt "$end" ]; do
    checkSignals
    if [ "$(merging)" != 0 ]; then
        mergedAt=$EPOCHREALTIME
        quietSince=$SECONDS
    fi
    nap 0.1
done
[ "$SECONDS" -lt "$end" ] || echo "store.sh: merges still ran ${limit}s after the last row" >&2
mergeCpu=$(($(cpu "$server") - serverDone))
partsAtEnd=$(parts)
# What the table holds: rows, and messages (distinct sorting keys, read with FINAL).
rowsAtEnd=$(ch --query 'SELECT count() FROM dns.messages')
distinct=$(ch --query 'SELECT count() FROM dns.messages FINAL')
[ "$distinct" = "$count" ] || echo "store.sh: $distinct distinct messages in the table, of $count sent" >&2

awk -v n="$n" -v hz="$hz" -v sink="$sinkCpu" -v spool="$spoolCpu" -v server="$serverCpu" \
    -v lu="$lu" -v ls="$ls" -v start="$sendStart" -v sendS="$sendSeconds" -v first="${first:-$done_at}" \
    -v fr="${firstRows:-0}" -v done="$done_at" -v spoolName="$spoolName" -v merged="$mergedAt" \
    -v mergeCpu="$mergeCpu" -v p0="$partsAtLast" -v p1="$partsAtEnd" -v rows="$rowsAtEnd" -v distinct="$distinct" 'BEGIN {
    us = 1e6 / n
    printf "%-34s %10s\n", "part", "us/msg"
    printf "%-34s %10.2f\n", "sink (tapcat -L -l)", sink / hz * us
    printf "%-34s %10.2f\n", "spool (" spoolName ")", spool / hz * us
    printf "%-34s %10.2f\n", "loader (with clickhouse-client)", (lu + ls) * us
    printf "%-34s %10.2f\n", "server", server / hz * us
    printf "%-34s %10.2f\n", "route besides tapcat", (spool / hz + lu + ls + server / hz) * us
    printf "first rows %.2f s after the first send (the load generator wrote its last %.2f s after its first, into socket buffers)\n",
        first - start, sendS
    printf "steady, from the first rows to the last: %.0f docs/s\n", (done > first ? (n - fr) / (done - first) : 0)
    printf "end to end, first send to last row: %d rows in %.2f s, %.0f docs/s\n", n, done - start, n / (done - start)
    printf "merges after the last row: %.2f s, server %.2f us/msg more; active parts %d then %d\n",
        merged - done, mergeCpu / hz * us, p0, p1
    printf "in the table at the end: %d rows, %d messages (distinct keys, read with FINAL)\n", rows, distinct
}'
