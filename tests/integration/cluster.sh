#!/usr/bin/env bash
# The store across machines, as docs/cookbook.md sets it up: two ClickHouse servers on
# loopback, each with a configuration, ports and data directory of its own, make a cluster of
# two shards (dns_cluster), with the tables of packaging/tapcat-store.sql and the cookbook's
# Distributed tables on both. Two loaders (tapcat-store-load), one beside each server, insert
# into dns.documents_all; one document file goes through both of them. It checks:
#   - every message is in dns.messages_all exactly once, read with FINAL;
#   - both shards hold rows, and no message has rows on both: the copies of the file loaded
#     twice, through two servers, met on one shard;
#   - shard 2 stopped in the middle of the load and started again: what server 1 queued for it
#     meanwhile is delivered, and nothing is lost.
#
#   cluster.sh <build dir> <source dir>
#
# Everything it starts runs in a process group of its own and is stopped by that id on exit.
set -uo pipefail
build_dir=$(realpath "$1")
source_dir=$(realpath "$2")
tapcat_bin="$build_dir/tapcat"
gensample="$build_dir/examples/tapcat_gensample"
lib="$source_dir/packaging"

. "$source_dir/tests/integration/lib.sh"
. "$source_dir/tests/docs/free-port.sh"
begin_script cluster clickhouse-server clickhouse-client jq "$tapcat_bin" "$gensample"

# The servers: as clickhouse.sh's, loopback only, and every address a literal one. The
# cluster's hosts are 127.0.0.1, which a server takes for itself by the port (the shard whose
# port is its own tcp_port is written locally, the other through a queue on its disk).
# No interserver port is opened, as there are no replicas to fetch parts from; its host is
# given all the same, so that a port added later does not make the server resolve its own name.
host_name_is_local || fail "no server started"
declare -A chport server
ch() { # <node> <client option>...
    local n=$1
    shift
    clickhouse-client --host 127.0.0.1 --port "${chport[$n]}" "$@"
}
start_server() { # <node>; status 1: its port is taken
    start clickhouse-server --config-file="$work/n$1/config.xml" >>"$work/n$1-stdout.log" 2>&1
    server[$1]=$!
    await_server "$work/n$1" ch "$1"
}
stop_server() { # <node>
    kill -TERM -- "-${server[$1]}" 2>/dev/null
    wait "${server[$1]}" 2>/dev/null
}
# Each server's configuration names both ports: where a port found free is taken before its
# server binds it, both are chosen again.
for _ in 1 2 3 4 5; do
    chport[1]=$(unused_port) || fail "no free port"
    for _ in 1 2 3; do
        chport[2]=$(unused_port) || fail "no free port"
        [ "${chport[2]}" != "${chport[1]}" ] && break
    done
    [ "${chport[2]}" != "${chport[1]}" ] || fail "no second free port"
    for n in 1 2; do
        write_server_config "$work/n$n" "${chport[$n]}" 1000000000 "${chport[1]}" "${chport[2]}"
    done
    up=0
    for n in 1 2; do start_server "$n" && up=$((up + 1)); done
    [ $up = 2 ] && break
    for n in 1 2; do stop_server "$n"; done
done
[ "$up" = 2 ] || fail "no two free ports for the ClickHouse servers in five tries"
# The rows that server <node> has queued for the other shard and not delivered yet.
queued() { find "$work/n$1/data/data/dns/documents_all" -name '*.bin' 2>/dev/null | wc -l; }

# The cluster's tables are the cookbook's fourth sql block, after the shipped file.
sql_block() { # <n>
    awk -v n="$1" '/^```sql$/ { k++; on = (k == n); next } /^```$/ { on = 0 } on' \
        "$source_dir/docs/cookbook.md"
}
for n in 1 2; do
    ch "$n" --multiquery <"$lib/tapcat-store.sql" || fail "tapcat-store.sql failed on server $n"
    ch "$n" --multiquery <<<"$(sql_block 4)" || fail "the cookbook's cluster tables failed on server $n"
done
echo "ok: ClickHouse $(ch 1 --query 'SELECT version()') on 127.0.0.1:${chport[1]} and :${chport[2]}," \
    "$(ch 1 --query "SELECT count() FROM system.clusters WHERE cluster = 'dns_cluster'") shards"

# The documents: 18 files of generated messages with ids of their own, and one more (dup)
# that goes to both loaders.
mkdir -p "$work/docs"
for i in $(seq 1 18) dup; do
    seed=$([ "$i" = dup ] && echo 999 || echo $((500 + i)))
    "$gensample" 200 "$seed" | "$tapcat_bin" -L 2>/dev/null >"$work/docs/$i.json"
done
cat "$work/docs/"*.json | jq -r '"\(.messageId)\t\(.type)"' | sort >"$work/sent.keys"
[ -z "$(uniq -d "$work/sent.keys")" ] || fail "the generated messages repeat a key"

# The loaders, one beside each server, insert into the distributed table as the cookbook says;
# they try a failed insert again after 1 second and run until they are stopped.
declare -A spool
for n in 1 2; do
    spool[$n]="$work/log/n$n"
    mkdir -p "${spool[$n]}"
    TAPCAT_STORE_TABLE=dns.documents_all TAPCAT_STORE_RETRY=1 TAPCAT_STORE_LINGER=100000 \
        start "$lib/tapcat-store-load" "${spool[$n]}" "cluster-n$n" --host 127.0.0.1 --port "${chport[$n]}" \
        2>>"$work/loader-n$n.log"
done
# drop <node> <file> <seq>: hands a file to a loader as the spool closes one, whole, by a rename.
drop() {
    local name
    name=$(printf '@4000000000000000%08x.s' "$3")
    cp "$2" "${spool[$1]}/.tmp" && mv "${spool[$1]}/.tmp" "${spool[$1]}/$name"
}
spool_empty() { [ -z "$(ls -A "${spool[$1]}")" ]; }
spools_empty() { spool_empty 1 && spool_empty 2; }

# The load: a file to each loader in turn, every quarter second; the duplicate to both, early.
# Server 2 is stopped after the first six files and started again after six more, which
# loader 1 meanwhile inserts through server 1.
seq_no=0
for i in $(seq 1 18); do
    seq_no=$((seq_no + 1))
    drop $((i % 2 + 1)) "$work/docs/$i.json" "$seq_no"
    if [ "$i" = 2 ]; then
        seq_no=$((seq_no + 1))
        drop 1 "$work/docs/dup.json" "$seq_no"
        drop 2 "$work/docs/dup.json" "$seq_no"
    fi
    if [ "$i" = 6 ]; then
        wait_for 30 "the first files were not loaded" spools_empty
        stop_server 2
        echo "ok: server 2 stopped during the load"
    fi
    if [ "$i" = 12 ]; then
        wait_for 30 "loader 1 did not load while shard 2 was away" spool_empty 1
        q=$(queued 1)
        [ "$q" -gt 0 ] || fail "server 1 queued nothing for the stopped shard"
        echo "ok: server 1 holds $q inserts for the stopped shard"
        spool_empty 2 && fail "loader 2 loaded while its server was away"
        start_server 2 || fail "server 2's port was taken while it was stopped"
        echo "ok: server 2 runs again"
    fi
    sleep 0.25
done
for n in 1 2; do wait_for 60 "loader $n did not load every file" spool_empty "$n"; done
grep -q 'failed; trying again' "$work/loader-n2.log" ||
    fail "loader 2 did not say that an insert failed while its server was away"

# Delivered: no queue left on either server (a queued insert is removed once the shard has
# taken it), then the count settles at what was sent. Server 1 waits longer between tries after
# each failed one, so this is given a minute and a half.
queues_empty() { [ "$(queued 1)" = 0 ] && [ "$(queued 2)" = 0 ]; }
wait_for 90 "the servers did not deliver what they queued for the other shard" queues_empty
want=$(wc -l <"$work/sent.keys")
for _ in $(seq 1 50); do
    [ "$(ch 1 --query 'SELECT count() FROM dns.messages_all FINAL')" = "$want" ] && break
    sleep 0.2
done
check "every one of the $want messages is in dns.messages_all exactly once (FINAL)" \
    "$(cat "$work/sent.keys")" \
    "$(ch 2 --query 'SELECT messageId, type FROM dns.messages_all FINAL FORMAT TSV' | sort)"

# The shards: both hold rows, and a message's rows (its query, its response, the copies of the
# duplicate loaded through both servers) are all on one of them.
for n in 1 2; do
    ch "$n" --query 'SELECT DISTINCT messageId FROM dns.messages FORMAT TSV' | sort >"$work/shard$n.ids"
done
rows1=$(ch 1 --query 'SELECT count() FROM dns.messages FINAL')
rows2=$(ch 2 --query 'SELECT count() FROM dns.messages FINAL')
if [ "$rows1" -gt 0 ] && [ "$rows2" -gt 0 ]; then
    echo "ok: both shards hold rows ($rows1 and $rows2)"
else
    echo "FAIL: a shard holds no rows ($rows1 and $rows2)" >&2
    failed=1
fi
check "no message has rows on both shards" "" "$(comm -12 "$work/shard1.ids" "$work/shard2.ids")"
jq -r .messageId "$work/docs/dup.json" | sort -u >"$work/dup.ids"
dup_n=$(wc -l <"$work/dup.ids")
check "the $dup_n messages loaded twice, through both servers, each met on one shard" "$dup_n" \
    "$(sort -u "$work/shard1.ids" "$work/shard2.ids" | comm -12 - "$work/dup.ids" | wc -l)"
check "... and both shards got some of them" "2" \
    "$(for n in 1 2; do comm -12 "$work/shard$n.ids" "$work/dup.ids" | head -n 1; done | grep -c .)"

[ $failed -eq 0 ] && echo "cluster: two shards take the loaders' lines once each, also across a shard's stop"
exit $failed
