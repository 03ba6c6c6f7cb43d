#!/usr/bin/env bash
# The route into ClickHouse, as docs/cookbook.md shows it: a ClickHouse server on loopback with a
# configuration of its own, the tables of packaging/tapcat-store.sql (the cookbook's own), and
# sinks run by the commands of tapcat-store@.service (tapcat -L -l into the spool of
# tapcat-store-sink), whose closed files tapcat-store-load loads as tapcat-store-load@.path would
# start it. It checks:
#   - the units: systemd-analyze verify says nothing, the security review rates them "OK";
#   - the sinks' children (the spool, svlogd) keep none of the sockets that systemd passed;
#   - the view: its columns are those that the jq module's `flat` makes of the same documents,
#     on real ones and on a table of edge cases; lines loaded twice are one row each; a loader
#     with more files than free clients takes several in one insert, each once;
#   - the route: while two sinks receive, the server is stopped and started again and the
#     loaders are killed (one right after an insert, before it removed the file): then every
#     document sent is in the table, exactly once;
#   - a lone document to a quiet sink is in the table within the delay the cookbook promises;
#   - a stopped sink's last lines are loaded too;
#   - the recordings of real servers (tests/data/captures), through a sink, are in the table
#     exactly once;
#   - the cookbook's queries agree with jq on the input, and its tables across a cluster (of one
#     shard here) take the loader's lines.
#
#   clickhouse.sh <build dir> <source dir>
#
# Everything it starts runs in a process group of its own and is stopped by that id on exit.
set -uo pipefail
build_dir=$(realpath "$1")
source_dir=$(realpath "$2")
tapcat_bin="$build_dir/tapcat"
gensample="$build_dir/examples/tapcat_gensample"
sample="$source_dir/examples/sample.tapcat"
lib="$source_dir/packaging"

. "$source_dir/tests/integration/lib.sh"
. "$source_dir/tests/docs/free-port.sh"
begin_script clickhouse clickhouse-server clickhouse-client jq perl flock systemd-analyze "$tapcat_bin" "$gensample"
real_client=$(command -v clickhouse-client)

# The units: systemd-analyze verify on the templates and on instances of them (with the path
# unit and the services beside each other), run as an operator runs it, man pages looked up (the
# installed tapcat(1) where man finds it; the trailing colon keeps the system's pages), and the
# offline security review of the services.
mkdir -p "$work/units" "$work/man/man1"
gzip -9nc "$source_dir/man/tapcat.1" >"$work/man/man1/tapcat.1.gz"
cp "$lib"/tapcat-store@.service "$lib"/tapcat-store-load@.service "$lib"/tapcat-store-load@.path "$work/units/"
for unit in tapcat-store@ tapcat-store-load@; do
    cp "$lib/$unit.service" "$work/units/${unit}2222.service"
done
cp "$lib/tapcat-store-load@.path" "$work/units/tapcat-store-load@2222.path"
out=$(cd "$work/units" && MANPATH="$work/man:" systemd-analyze verify tapcat-store@.service tapcat-store-load@.service \
    tapcat-store-load@.path tapcat-store@2222.service tapcat-store-load@2222.service tapcat-store-load@2222.path 2>&1)
check "systemd-analyze verify is silent on the store's units" "" "$out"
for unit in tapcat-store@2222.service tapcat-store-load@2222.service; do
    level=$(cd "$work/units" && systemd-analyze security --offline=true --no-pager "$unit" 2>&1 |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    if [ -z "$level" ] || awk -v l="$level" 'BEGIN { exit !(l >= 2.0) }'; then
        echo "FAIL: systemd-analyze security rates $unit's exposure '$level', not below 2.0" >&2
        failed=1
    else
        echo "ok: systemd-analyze security rates $unit's exposure $level"
    fi
done

# The server: loopback only, its files in the scratch directory, a passwordless default user
# that may connect from 127.0.0.1 alone. It is stopped and started again in the middle.
ch() { "$real_client" --host 127.0.0.1 --port "$ch_port" "$@"; }
host_name_is_local || fail "no server started"
server=
start_server() { # status 1: its port is taken
    start clickhouse-server --config-file="$work/ch/config.xml" >>"$work/server-stdout.log" 2>&1
    server=$!
    await_server "$work/ch" ch
}
stop_server() {
    kill -TERM -- "-$server" 2>/dev/null
    wait "$server" 2>/dev/null
}
# A port found free may be taken before the server binds it: then it is started on another.
for _ in 1 2 3 4 5; do
    ch_port=$(unused_port) || fail "no free port"
    write_server_config "$work/ch" "$ch_port" 1000000000 "$ch_port"
    start_server && break
    stop_server
done
ch --query 'SELECT 1' >/dev/null 2>&1 || fail "no free port for the ClickHouse server in five tries"
echo "ok: ClickHouse $(ch --query 'SELECT version()') on 127.0.0.1:$ch_port"

# The tables are the shipped file, which the cookbook shows in its first sql block; the
# second holds the queries, the third the merge of a day, the fourth the tables of a cluster.
sql_block() { # <n>
    awk -v n="$1" '/^```sql$/ { k++; on = (k == n); next } /^```$/ { on = 0 } on' \
        "$source_dir/docs/cookbook.md"
}
check "the cookbook's first sql block is packaging/tapcat-store.sql" "$(cat "$lib/tapcat-store.sql")" "$(sql_block 1)"
mapfile -t queries < <(sql_block 2 | sed 's/;$//')
[ ${#queries[@]} -eq 3 ] || fail "the cookbook's second sql block does not hold three queries"
ch --multiquery <"$lib/tapcat-store.sql" || fail "the statements of tapcat-store.sql failed"
# A table beside it, filled from the same documents by the jq module: the reference.
ch --query 'CREATE TABLE dns.messages_jq AS dns.messages' || fail "no reference table"

# The commands of the units, as systemd runs them for an instance: "$$" is a "$", %I the
# instance, %i its escaped form (the same for the addresses here), %L the log directory root,
# %H the host name; the commands are taken from the source tree instead of libexec/tapcat.
mkdir -p "$work/bin" "$work/log"
ln -s "$tapcat_bin" "$work/bin/tapcat"
unit_command() { # <unit file> <key> <instance>
    local cmd
    cmd=$(sed -n "s/^$2=//p" "$lib/$1")
    cmd=${cmd//\$\$/\$}
    cmd=${cmd//\/usr\/local\/libexec\/tapcat:\/usr\/libexec\/tapcat/$lib}
    cmd=${cmd//%I/$3}
    cmd=${cmd//%i/$3}
    cmd=${cmd//%L/$work/log}
    echo "${cmd//%H/host}"
}
# The loader's settings, which the unit sets with Environment=: here it tries again after 1
# second, and ends after 3 without a file (60 in the unit), so that it is started again.
export TAPCAT_STORE_CLICKHOUSE="--host 127.0.0.1 --port $ch_port"
export TAPCAT_STORE_TABLE=dns.documents TAPCAT_STORE_RETRY=1 TAPCAT_STORE_LINGER=3
# The loader's clickhouse-client is this stand-in: the real one, which after a successful
# insert kills the loader once $work/kill-after-insert exists, as a stop between the insert and
# the removal of the file would: the loader's whole process group (the path unit's stand-in
# starts each loader as one), its other clients too, as systemd kills a unit's processes.
cat >"$work/bin/clickhouse-client" <<EOF
#!/bin/bash
echo >>"$work/inserts"
"$real_client" "\$@" || exit
rm "$work/kill-after-insert" 2>/dev/null && kill -KILL -- "-\$(ps -o pgid= -p \$\$ | tr -d ' ')"
exit 0
EOF
chmod +x "$work/bin/clickhouse-client"
export PATH="$work/bin:$PATH"

# --- The sinks' children (the spool, svlogd) hold none of the listening sockets that the
# service manager passed to tapcat: systemd-socket-activate passes two, as a socket unit with
# two addresses does, and starts the wrapper at the first connection. A socket left in the
# child would stay open, taking connections that nobody reads, after tapcat has ended.
sockets() { # <pid>: how many sockets it holds
    find "/proc/$1/fd" -lname 'socket:*' 2>/dev/null | wc -l
}
for wrapper in tapcat-store-sink tapcat-svlogd-sink; do
    p1=$(unused_port) && p2=$(unused_port) || fail "no free port"
    log="$work/activated-$wrapper.log"
    start systemd-socket-activate -l "127.0.0.1:$p1" -l "127.0.0.1:$p2" \
        "$lib/$wrapper" 127.0.0.1:2222 "$work/log/activated-$wrapper" 2>>"$log"
    main=$!
    wait_for 30 "systemd-socket-activate did not listen for $wrapper" grep -q "Listening on 127.0.0.1:$p2" "$log"
    : <>"/dev/tcp/127.0.0.1/$p1" || fail "no connection to the first socket passed to $wrapper"
    wait_for 30 "$wrapper did not serve the second socket passed" \
        grep -qF "*** Listening on 127.0.0.1:$p2 (passed by the service manager)" "$log"
    child=$(pgrep -P "$main")
    want=$([ "$wrapper" = tapcat-store-sink ] && echo perl || echo svlogd)
    wait_for 10 "the child of $wrapper is not $want" bash -c "[ \"\$(cat /proc/$child/comm)\" = $want ]"
    [ "$(sockets "$main")" -ge 2 ] || fail "tapcat of $wrapper holds fewer than the two sockets passed"
    check "$wrapper: its child ($want) holds none of the two listening sockets passed to tapcat" 0 "$(sockets "$child")"
    kill -TERM "$main"
    wait "$main" 2>/dev/null
done

# The path unit, played: whenever a closed file is there and no loader runs, start one
# (tapcat-store-load@.service's command), in a process group of its own, as systemd would.
cat >"$work/path-unit.sh" <<'EOF'
#!/bin/bash
# path-unit.sh <log directory> <loader command> <pid file> <loader log>
while :; do
    if compgen -G "$1/@*.s" >/dev/null; then
        setsid bash -c "exec $2" 2>>"$4" &
        echo $! >"$3"
        wait $!
    fi
    sleep 0.2
done
EOF
declare -A port inst dir sinkpid
start_sink() { # <name>
    local s=$1
    port[$s]=$(unused_port) || fail "no free port"
    inst[$s]="127.0.0.1:${port[$s]}"
    dir[$s]="$work/log/tapcat-store/${inst[$s]}"
    mkdir -p "${dir[$s]}"
    start bash -c "exec $(unit_command tapcat-store@.service ExecStart "${inst[$s]}")" 2>>"$work/$s-sink.log"
    sinkpid[$s]=$!
    start bash "$work/path-unit.sh" "${dir[$s]}" "$(unit_command tapcat-store-load@.service ExecStart "${inst[$s]}")" \
        "$work/$s.loader-pid" "$work/$s-loader.log" 2>>"$work/$s-path.log"
    wait_for 30 "sink $s did not listen" grep -q 'Listening on' "$work/$s-sink.log"
    # The unit's main process (the stop signal, the readiness message) is tapcat itself.
    [ "$(cat "/proc/${sinkpid[$s]}/comm")" = tapcat ] || fail "the main process of sink $s is not tapcat"
}
# stop_sink <name>: as systemd stops the unit: the stop signal to the main process alone, then
# ExecStopPost once it has ended.
stop_sink() {
    kill -TERM "${sinkpid[$1]}"
    wait "${sinkpid[$1]}" 2>/dev/null
    timeout 30 bash -c "exec $(unit_command tapcat-store@.service ExecStopPost "${inst[$1]}")" ||
        fail "the ExecStopPost command of sink $1 failed, or did not end within 30 seconds"
}
keys() { # the messageId and type of each document on stdin, sorted
    jq -r '"\(.messageId)\t\(.type)"' | sort
}
table_keys() { # <sink>: the same of the table's rows, read with FINAL
    ch --query "SELECT messageId, type FROM dns.messages FINAL WHERE sink = '$1' FORMAT TSV" | sort
}
# loaded <sink> <n>: the table holds n messages of the sink.
loaded() {
    [ "$(ch --query "SELECT count() FROM dns.messages FINAL WHERE sink = '$1'")" = "$2" ]
}
loaded_all() { # the same, through the table across the cluster
    [ "$(ch --query "SELECT count() FROM dns.messages_all FINAL WHERE sink = '$1'")" = "$2" ]
}
sink_name() { echo "host:${inst[$1]}"; }

# --- The view, against the jq module, on real documents and on edge cases.
# The edge cases are real documents changed by jq, keys sorted as tapcat sorts them, each with
# a messageId of its own: a name with escapes and the text of keys in it, a server identity
# with the text of a "type" key, a response without question, messages without protocol or
# with numbers that have no name, a negative latency, an empty messageId. The base response has
# several records, each with a "type" of its own before the message's.
"$tapcat_bin" -L <"$sample" 2>/dev/null >"$work/sample.json"
"$gensample" 3000 7 | "$tapcat_bin" -L 2>/dev/null >"$work/generated.json"
response=$(jq -c 'select(.type == 2 and (.response.rrs | length) > 1)' "$work/sample.json" | head -n 1)
query=$(jq -c 'select(.type == 1)' "$work/sample.json" | head -n 1)
[ -n "$response" ] && [ -n "$query" ] || fail "the sample has no response with records, or no query"
while IFS='|' read -r base change; do
    [ -n "$base" ] || continue
    jq -S -c "$change" <<<"${!base}"
done >"$work/cases.json" <<'CASES'
response|.question.qName = "a\"b\\c<d>&e\u0001f\tg\u2028h\u00e9.\"type\":9,\"qName\":\"x" | .messageId = "escapes"
response|.serverIdentity = "id\",\"type\":7}" | .messageId = "type-in-a-value"
response|del(.question) | .messageId = "no-question"
query|del(.socketProtocol) | .messageId = "no-protocol"
query|.type = 9 | .question.qType = 300 | .socketProtocol = 7 | .messageId = "unnamed"
response|.response.rcode = 24 | .messageId = "rcode-24"
response|._latencyUsec = -1500 | .messageId = "negative-latency"
query|.messageId = ""
CASES
[ "$(wc -l <"$work/cases.json")" -eq 8 ] || fail "the edge cases are not 8 documents"
cat "$work/sample.json" "$work/generated.json" "$work/cases.json" >"$work/view.json"
# A loader run to the end here (TAPCAT_STORE_LINGER=0) is bounded in time: it tries a failed insert
# again for as long as it takes. Loaded by the loader twice, as a retry would: from one closed file, then from three that
# end inside lines, as the spool closes a file in the middle of a line longer than 1 MiB.
view_dir="$work/log/tapcat-store/view"
mkdir -p "$view_dir"
size=$(wc -c <"$work/view.json")
cp "$work/view.json" "$view_dir/@400000000000000a00000001.s"
head -c $((size / 3)) "$work/view.json" >"$view_dir/@400000000000000a00000002.s"
head -c $((2 * size / 3)) "$work/view.json" | tail -c +$((size / 3 + 1)) >"$view_dir/@400000000000000a00000003.s"
tail -c +$((2 * size / 3 + 1)) "$work/view.json" >"$view_dir/@400000000000000a00000004.s"
[ -n "$(tail -c 1 "$view_dir/@400000000000000a00000002.s")" ] || fail "the first third ends with a line"
TAPCAT_STORE_LINGER=0 timeout 120 bash -c "exec $(unit_command tapcat-store-load@.service ExecStart view)" \
    2>>"$work/view-loader.log" && [ -z "$(ls "$view_dir")" ] ||
    fail "the loader did not load and remove every file"
jq -c -L "$lib" --arg sink host:view 'include "tapcat"; flat + {sink: $sink, messageId}' "$work/view.json" |
    ch --query 'INSERT INTO dns.messages_jq FORMAT JSONEachRow' || fail "jq's rows were refused"
columns='SELECT * FROM dns.TABLE FINAL ORDER BY messageId, type, offset, timeUsec FORMAT TSV'
check "the view's columns are flat's, $(wc -l <"$work/view.json") documents (8 edge cases)" \
    "$(ch --query "${columns/TABLE/messages_jq}")" "$(ch --query "${columns/TABLE/messages}")"
n=$(wc -l <"$work/view.json")
check "lines loaded twice, once from files cut inside lines, are one row each (FINAL)" \
    "$n" "$(ch --query 'SELECT count() FROM dns.messages FINAL')"
ch --query "OPTIMIZE TABLE dns.messages FINAL" || fail "OPTIMIZE failed"
check "... and after OPTIMIZE ... FINAL without it" "$n" "$(ch --query 'SELECT count() FROM dns.messages')"
# A loader that finds more files than it has clients free, as after the store was away: two
# clients, twelve files (each a group of its own), loaded several in one insert, each once.
behind_dir="$work/log/tapcat-store/behind"
mkdir -p "$behind_dir"
(cd "$behind_dir" && split -n l/12 -a 2 --additional-suffix=.s "$work/generated.json" @400000000000000a000000)
[ "$(ls "$behind_dir" | wc -l)" = 12 ] || fail "no twelve files for the loader"
: >"$work/inserts"
TAPCAT_STORE_JOBS=2 TAPCAT_STORE_LINGER=0 timeout 120 bash -c "exec $(unit_command tapcat-store-load@.service ExecStart behind)" \
    2>>"$work/behind-loader.log" && [ -z "$(ls "$behind_dir")" ] ||
    fail "the loader did not load and remove every file"
inserts=$(wc -l <"$work/inserts")
check "12 files loaded by 2 clients: each message once, in fewer inserts than files ($inserts)" \
    "$(wc -l <"$work/generated.json") rows, fewer inserts" \
    "$(ch --query "SELECT count() FROM dns.messages FINAL WHERE sink = 'host:behind'") rows, $(
        [ "$inserts" -lt 12 ] && echo fewer || echo "$inserts") inserts"
# Afresh for the route. (ClickHouse 18.16 would bring back rows of a TRUNCATE at its restart.)
ch --query 'DROP DATABASE dns' && ch --multiquery <"$lib/tapcat-store.sql" || fail "no fresh tables"

# --- The route: two sinks, each fed by one sender with 24 streams of 250 generated messages,
# one every half second, so that files keep being closed and loaded while the server goes away
# and the loaders are killed.
for s in a b; do start_sink "$s"; done
declare -A sender
for s in a b; do
    seed=$([ "$s" = a ] && echo 100 || echo 200)
    for i in $(seq 1 24); do "$gensample" 250 $((seed + i)) >"$work/$s-$i.tapcat"; done
    cat "$work/$s"-{1..24}.tapcat | "$tapcat_bin" -L 2>/dev/null | keys >"$work/$s.keys"
    [ -z "$(uniq -d "$work/$s.keys")" ] || fail "the generated messages of sink $s repeat a key"
    start bash -c 'exec 3>"/dev/tcp/127.0.0.1/$1" || exit 1
        for i in $(seq 1 24); do cat "$2-$i.tapcat" >&3 || exit 1; sleep 0.5; done' \
        sender "${port[$s]}" "$work/$s"
    sender[$s]=$!
done
sleep 2
touch "$work/kill-after-insert"
sleep 1
stop_server
echo "ok: the server stopped while the sinks receive"
sleep 4
start_server || fail "the server's port was taken while it was stopped"
echo "ok: the server runs again"
sleep 1
loader_b=$(cat "$work/b.loader-pid" 2>/dev/null)
[ -n "$loader_b" ] && kill -KILL -- "-$loader_b" 2>/dev/null
for s in a b; do wait "${sender[$s]}" || fail "the sender of sink $s could not send"; done
[ -e "$work/kill-after-insert" ] && fail "no loader was killed between an insert and the removal of its file"
grep -q 'failed; trying again' "$work"/[ab]-loader.log ||
    fail "no loader said that an insert failed while the server was away"
for s in a b; do
    want=$(wc -l <"$work/$s.keys")
    wait_for 60 "sink $s's $want messages did not all reach the table" loaded "$(sink_name "$s")" "$want"
    check "sink $s: every one of the $want messages sent is in the table once" \
        "$(cat "$work/$s.keys")" "$(table_keys "$(sink_name "$s")")"
done
check "no message has two rows when read with FINAL" "" \
    "$(ch --query 'SELECT messageId, type FROM dns.messages FINAL GROUP BY messageId, type HAVING count() > 1')"
echo "    rows not merged yet: $(ch --query 'SELECT count() FROM dns.messages'),"\
    "messages: $(ch --query 'SELECT count() FROM dns.messages FINAL')"
wait_for 10 "the loaders left closed files behind" bash -c "! compgen -G '$work/log/tapcat-store/*/@*.s'"

# --- A lone document to a quiet sink: one frame, once the sink has been quiet for longer than
# the loader waits. The cookbook promises 5 seconds; a loaded machine gets 20.
sleep 4
"$gensample" 1 300 >"$work/lone-stream.tapcat"
length=$(od -An -tu1 -N2 "$work/lone-stream.tapcat" | awk '{ print $1 * 256 + $2 }')
head -c $((length + 2)) "$work/lone-stream.tapcat" >"$work/lone.tapcat"
lone_id=$("$tapcat_bin" -L <"$work/lone.tapcat" 2>/dev/null | jq -r .messageId)
lone_rows() { [ "$(ch --query "SELECT count() FROM dns.messages FINAL WHERE messageId = '$lone_id'")" = 1 ]; }
begin=$(date +%s%N)
cat "$work/lone.tapcat" >"/dev/tcp/127.0.0.1/${port[a]}"
wait_for 20 "a lone document did not reach the table" lone_rows
elapsed=$((($(date +%s%N) - begin) / 1000000))
printf 'ok: a lone document was in the table after %d.%03d s (promised: 5 s)\n' $((elapsed / 1000)) $((elapsed % 1000))

# --- A stop: sink b is stopped as soon as a sender has written its last messages: tapcat
# writes what had reached the machine, the spool the rest and closes its file (ExecStopPost
# would close it otherwise), which the loader then loads.
"$gensample" 50 400 >"$work/last.tapcat"
cat "$work/last.tapcat" >"/dev/tcp/127.0.0.1/${port[b]}"
stop_sink b
[ -s "${dir[b]}/current" ] && fail "the stop of sink b left lines in current"
"$tapcat_bin" -L <"$work/last.tapcat" 2>/dev/null | keys | sort - "$work/b.keys" >"$work/b-all.keys"
wait_for 30 "the last messages of sink b did not reach the table" loaded "$(sink_name b)" "$(wc -l <"$work/b-all.keys")"
n_last=$(($(wc -l <"$work/b-all.keys") - $(wc -l <"$work/b.keys")))
check "sink b: its last $n_last messages, sent just before the stop, are in the table once" \
    "$(cat "$work/b-all.keys")" "$(table_keys "$(sink_name b)")"

# --- The recordings of real servers, sent to sink a as their servers sent them: every message
# is in the table once, told by the table's key.
captures="$source_dir/tests/data/captures"
cat "$captures"/*.pb >"$work/captures.tapcat"
capture_key='"\(.serverIdentity)\t\(.timeSec)\t\(.timeUsec)\t\(.messageId)\t\(.type)"'
"$tapcat_bin" -L <"$work/captures.tapcat" 2>/dev/null | jq -r "$capture_key" | sort >"$work/captures.keys"
before=$(ch --query "SELECT count() FROM dns.messages FINAL WHERE sink = '$(sink_name a)'")
cat "$work/captures.tapcat" >"/dev/tcp/127.0.0.1/${port[a]}"
wait_for 30 "the recordings did not reach the table" loaded "$(sink_name a)" "$((before + $(wc -l <"$work/captures.keys")))"
check "the $(wc -l <"$work/captures.keys") messages of the real servers' recordings are in the table once" \
    "$(cat "$work/captures.keys")" \
    "$(ch --query "SELECT serverIdentity, toUInt32(time), timeUsec, messageId, type FROM dns.messages FINAL
        WHERE serverIdentity IN ('lb-harness', 'rec-harness') FORMAT TSV" | sort)"

# --- The questions an operator asks, answered by ClickHouse and by jq on what was sent.
inputs() { cat "$work"/a-*.tapcat "$work"/b-*.tapcat "$work/lone.tapcat" "$work/last.tapcat" "$work/captures.tapcat" |
    "$tapcat_bin" -L 2>/dev/null; }
compare() { # <what> <query> <jq program over the inputs' documents, read as one array>
    local got want
    got=$(ch --query "$2 FORMAT TSV")
    want=$(inputs | jq -r -s -L "$lib" "include \"tapcat\"; $3")
    if [ -z "$want" ] || [ "$got" != "$want" ]; then
        echo "FAIL: $1: ClickHouse and the input disagree (ClickHouse left, input right):" >&2
        diff <(echo "$got") <(echo "$want") >&2
        failed=1
    else
        echo "ok: $1:"
        sed 's/^/    /' <<<"$got"
    fi
}
compare "top names" "${queries[0]}" \
    'map(select(.type == 1) | .question.qName) | group_by(.) | map([.[0], length])
     | sort_by(-.[1], .[0]) | .[:5][] | @tsv'
compare "responses by rcode" "${queries[1]}" \
    'map(select(.type == 2) | .response.rcode | rcodeName) | group_by(.) | map([.[0], length])
     | .[] | @tsv'
compare "responses slower than 10 ms" "${queries[2]}" \
    'map(select(.type == 2 and ._latencyUsec > 10000)) | length'
# The merge of a day: afterwards the table holds no duplicate even without FINAL.
ch --multiquery <<<"$(sql_block 3)" || fail "the cookbook's third sql block failed"
check "after the cookbook's OPTIMIZE, the rows are the messages" \
    "$(ch --query 'SELECT count() FROM dns.messages FINAL')" "$(ch --query 'SELECT count() FROM dns.messages')"

# The tables of a cluster: the loader's lines into dns.documents_all reach dns.messages_all.
ch --multiquery <<<"$(sql_block 4)" || fail "the cookbook's fourth sql block failed"
mkdir -p "$work/log/tapcat-store/cluster"
cp "$work/sample.json" "$work/log/tapcat-store/cluster/@400000000000000a00000001.s"
TAPCAT_STORE_TABLE=dns.documents_all TAPCAT_STORE_LINGER=0 \
    timeout 120 bash -c "exec $(unit_command tapcat-store-load@.service ExecStart cluster)" 2>>"$work/cluster-loader.log" ||
    fail "the loader did not load into dns.documents_all"
wait_for 30 "the lines inserted into dns.documents_all did not reach dns.messages_all" \
    loaded_all host:cluster "$(wc -l <"$work/sample.json")"
echo "ok: lines inserted into dns.documents_all are rows of dns.messages_all"

[ $failed -eq 0 ] && echo "clickhouse: the store's route loses nothing and duplicates nothing"
exit $failed
