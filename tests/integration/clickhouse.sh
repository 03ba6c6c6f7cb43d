#!/usr/bin/env bash
# The hand-off to a database, as docs/cookbook.md shows it: a ClickHouse server on loopback with
# a configuration of our own, the table from the cookbook, and two tapcat sinks, each fed by
# its own servers and piping its JSON lines, flattened by the jq module, into
# clickhouse-client. Then every frame must be exactly one row, and the top names and the rcode
# counts that ClickHouse returns must be the ones counted from the input.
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

for tool in clickhouse-server clickhouse-client jq split "$tapcat_bin" "$gensample"; do
    command -v "$tool" >/dev/null ||
        { echo "FAIL: $tool is missing (make test-integration installs and builds it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tapcat-clickhouse.XXXXXX")
groups=()
cleanup() {
    for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null; done
    for g in "${groups[@]}"; do wait "$g" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
# Starts a command in the background as the leader of a new process group (a background job of
# a script is no group leader, so setsid runs it in place) and records the group.
start() {
    setsid "$@" &
    groups+=($!)
}
fail() {
    echo "FAIL: $*" >&2
    for log in "$work"/*.log "$work"/ch/server.err.log; do
        [ -s "$log" ] && { echo "--- $(basename "$log"):" >&2; tail -n 20 "$log" >&2; }
    done
    exit 1
}
# wait_for <seconds> <what> <command...>: until the command succeeds.
wait_for() {
    local seconds=$1 what=$2
    shift 2
    for _ in $(seq 1 $((seconds * 10))); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    fail "$what within $seconds seconds"
}

. "$source_dir/tests/docs/free-port.sh"
ch_port=$(free_port) || fail "no free port"

# The server: loopback only, its files in the scratch directory, a passwordless default user
# that may connect from 127.0.0.1 alone.
mkdir -p "$work/ch"
cat >"$work/ch/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
    <logger>
        <level>warning</level>
        <log>$work/ch/server.log</log>
        <errorlog>$work/ch/server.err.log</errorlog>
    </logger>
    <listen_host>127.0.0.1</listen_host>
    <tcp_port>$ch_port</tcp_port>
    <path>$work/ch/data/</path>
    <tmp_path>$work/ch/tmp/</tmp_path>
    <user_files_path>$work/ch/user_files/</user_files_path>
    <format_schema_path>$work/ch/format_schemas/</format_schema_path>
    <users_config>users.xml</users_config>
    <default_profile>default</default_profile>
    <default_database>default</default_database>
    <mark_cache_size>67108864</mark_cache_size>
    <uncompressed_cache_size>67108864</uncompressed_cache_size>
    <timezone>UTC</timezone>
</yandex>
XML
cat >"$work/ch/users.xml" <<'XML'
<?xml version="1.0"?>
<yandex>
    <profiles><default><max_memory_usage>1000000000</max_memory_usage></default></profiles>
    <users>
        <default>
            <password></password>
            <networks><ip>127.0.0.1</ip></networks>
            <profile>default</profile>
            <quota>default</quota>
        </default>
    </users>
    <quotas><default></default></quotas>
</yandex>
XML
start clickhouse-server --config-file="$work/ch/config.xml" >"$work/server-stdout.log" 2>&1
ch() { clickhouse-client --host 127.0.0.1 --port "$ch_port" "$@"; }
wait_for 60 "the ClickHouse server did not answer" ch --query 'SELECT 1'
echo "ok: ClickHouse $(ch --query 'SELECT version()') on 127.0.0.1:$ch_port"

# The table and the queries are the cookbook's own (its first and second sql block), so that
# what it shows is what is tested.
sql_block() { # <n>
    awk -v n="$1" '/^```sql$/ { k++; on = (k == n); next } /^```$/ { on = 0 } on' \
        "$source_dir/docs/cookbook.md"
}
sql_block 1 >"$work/table.sql"
mapfile -t queries < <(sql_block 2 | sed 's/;$//')
[ ${#queries[@]} -eq 3 ] || fail "the cookbook's second sql block does not hold three queries"
grep -q 'CREATE TABLE' "$work/table.sql" || fail "no CREATE TABLE in the cookbook's sql block"
ch --multiquery <"$work/table.sql" || fail "the cookbook's table statements failed"

# The sinks: A for two servers that send the sample at once, B for one that sends 3,000
# generated messages. Each pipe is the cookbook's: tapcat, a copy of its lines (the count of
# what tapcat wrote), jq with the module, and clickhouse-client for each batch of lines.
"$gensample" 3000 7 >"$work/b.tapcat"
declare -A port expected consumer sinkpid
for sink in a b; do
    port[$sink]=$(free_port) || fail "no free port"
    mkfifo "$work/$sink.fifo"
    start bash -c 'tee "$1/$2.json" <"$1/$2.fifo" |
        jq -c -L "$3" --arg sink "$2" '\''include "tapcat"; flat + {sink: $sink}'\'' |
        split -l 1000 --filter "clickhouse-client --host 127.0.0.1 --port $4 --query '\''INSERT INTO dns.messages FORMAT JSONEachRow'\''"' \
        consumer "$work" "$sink" "$lib" "$ch_port" 2>"$work/$sink-pipe.log"
    consumer[$sink]=$!
    start "$tapcat_bin" -L -l "127.0.0.1:${port[$sink]}" >"$work/$sink.fifo" 2>"$work/$sink.log"
    sinkpid[$sink]=$!
done
for sink in a b; do
    wait_for 30 "sink $sink did not listen" grep -q 'Listening on' "$work/$sink.log"
done

senders=()
cat "$sample" >"/dev/tcp/127.0.0.1/${port[a]}" &
senders+=($!)
cat "$sample" >"/dev/tcp/127.0.0.1/${port[a]}" &
senders+=($!)
cat "$work/b.tapcat" >"/dev/tcp/127.0.0.1/${port[b]}" &
senders+=($!)
for s in "${senders[@]}"; do wait "$s" || fail "a sender could not send"; done
expected[a]=$((2 * $("$tapcat_bin" -L <"$sample" 2>/dev/null | wc -l)))
expected[b]=$("$tapcat_bin" -L <"$work/b.tapcat" 2>/dev/null | wc -l)

# When tapcat has written every frame, it is stopped, and the pipe behind it drains.
for sink in a b; do
    wait_for 60 "sink $sink did not write ${expected[$sink]} documents" \
        bash -c "[ \"\$(wc -l <'$work/$sink.json')\" -eq ${expected[$sink]} ]"
    kill -TERM "${sinkpid[$sink]}"
done
for sink in a b; do
    wait_for 60 "the pipe of sink $sink did not end" bash -c "! kill -0 ${consumer[$sink]}"
done
ch --query 'SELECT 1' >/dev/null || fail "the server went away"

failed=0
# Every frame exactly one row: the offsets in the table are those that each sink wrote.
for sink in a b; do
    rows=$(ch --query "SELECT offset FROM dns.messages WHERE sink = '$sink' ORDER BY offset")
    want=$(jq '._offset' "$work/$sink.json" | sort -n)
    if [ "$rows" != "$want" ]; then
        echo "FAIL: sink $sink: the table holds $(wc -l <<<"$rows") rows, not one for each of the ${expected[$sink]} frames" >&2
        diff <(echo "$want") <(echo "$rows") | head -n 10 >&2
        failed=1
    else
        echo "ok: sink $sink: ${expected[$sink]} frames, ${expected[$sink]} rows, one each"
    fi
done

# The questions an operator asks, answered by ClickHouse and by jq on the input itself.
inputs() { "$tapcat_bin" -L <"$sample" 2>/dev/null; "$tapcat_bin" -L <"$sample" 2>/dev/null
    "$tapcat_bin" -L <"$work/b.tapcat" 2>/dev/null; }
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

[ $failed -eq 0 ] && echo "clickhouse: two sinks, every frame one row, the counts agree"
exit $failed
