#!/usr/bin/env bash
# Real DNS servers sending to tapcat, configured with docs/servers.md's own blocks: dnsdist on
# loopback in front of a recursor that serves a zone of its own and forwards another to a
# second recursor instance (the "authoritative" server of the recursor's outgoing queries),
# both logging to one `tapcat -L -l`. A bounded set of queries goes to dnsdist, twice (the
# second time from dnsdist's packet cache), and three straight to the recursor. Then each
# server's documents must be one query and one response for each query it saw, with the names,
# types, rcodes and transports asked, `_latency` on every response, and the addresses that the
# client got. The same servers log to the store's route as well (docs/cookbook.md: a second
# tapcat -L -l into svlogd, its closed files loaded by tapcat-store-load into a ClickHouse
# server on loopback with the tables of packaging/tapcat-store.sql), and every document that
# they logged must be in ClickHouse exactly once. No query leaves the machine: the recursor
# has no root hints and may query no address but its forwarder, and every socket of the
# servers is checked to be on 127.0.0.1.
#
#   dns-servers.sh <build dir> <source dir>
#
# Everything it starts runs in a process group of its own and is stopped by that id on exit.
set -uo pipefail
build_dir=$(realpath "$1")
source_dir=$(realpath "$2")
tapcat_bin="$build_dir/tapcat"
doc="$source_dir/docs/servers.md"
lib="$source_dir/packaging"

for tool in dnsdist pdns_recursor rec_control kdig jq ss setsid svlogd flock clickhouse-server \
    clickhouse-client "$tapcat_bin"; do
    command -v "$tool" >/dev/null ||
        { echo "FAIL: $tool is missing (make test-integration installs and builds it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tapcat-servers.XXXXXX")
groups=()
cleanup() {
    for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null; done
    for g in "${groups[@]}"; do wait "$g" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
. "$source_dir/tests/integration/common.sh"

. "$source_dir/tests/docs/free-port.sh"
tp=$(free_port) && rp=$(free_port) && up=$(free_port) && dp=$(free_port) && sp=$(free_port) &&
    ch_port=$(free_port) || fail "no free port"
[ "$(printf '%s\n' "$tp" "$rp" "$up" "$dp" "$sp" "$ch_port" | sort -u | wc -l)" -eq 6 ] ||
    fail "free ports clash"

# The store: a ClickHouse server on loopback with a configuration of its own (as
# clickhouse.sh's), started first as it takes longest to come up.
clickhouse_config "$ch_port"
ch() { clickhouse-client --host 127.0.0.1 --port "$ch_port" "$@"; }
start clickhouse-server --config-file="$work/ch/config.xml" >"$work/clickhouse-stdout.log" 2>&1

# The documented blocks, with tapcat's port in place of 2222: the first lua block is dnsdist's,
# the second the recursor's Lua configuration, the first ini block its recursor.conf lines.
doc_block() { # <tag> <n> <text that it must hold>
    local text
    text=$(awk -v tag="$1" -v n="$2" '
        /^```/ && inblock { inblock = on = 0; next }
        /^```/ { inblock = 1; if (substr($0, 4) == tag) on = (++k == n); next }
        on' "$doc")
    grep -q -- "$3" <<<"$text" || fail "the ${2}. $1 block of docs/servers.md does not hold $3"
    grep -q '127\.0\.0\.1:2222' <<<"$text" || [ "$1" = ini ] ||
        fail "the ${2}. $1 block of docs/servers.md does not send to 127.0.0.1:2222"
    sed "s/127\.0\.0\.1:2222/127.0.0.1:$tp/g" <<<"$text"
}
dnsdist_block=$(doc_block lua 1 newRemoteLogger) || exit 1
recursor_lua=$(doc_block lua 2 protobufServer) || exit 1
# The same logging once more to the store's sink: dnsdist's block again with a logger of its
# own, and the recursor's servers as lists of both.
logger=$(sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*=[[:space:]]*newRemoteLogger.*/\1/p' \
    <<<"$dnsdist_block" | head -n 1)
[ -n "$logger" ] || fail "dnsdist's block names no logger"
dnsdist_block+=$'\n'$(sed "s/127\.0\.0\.1:$tp/127.0.0.1:$sp/g; s/\b$logger\b/${logger}Store/g" <<<"$dnsdist_block")
recursor_lua=$(sed "s/\"127\.0\.0\.1:$tp\"/{\"127.0.0.1:$tp\", \"127.0.0.1:$sp\"}/g" <<<"$recursor_lua")
recursor_conf=$(doc_block ini 1 server-id=) || exit 1
dnsdist_id=$(grep -o 'serverID="[^"]*"' <<<"$dnsdist_block" | head -n 1 | cut -d'"' -f2)
recursor_id=$(sed -n 's/^server-id=//p' <<<"$recursor_conf")
[ -n "$dnsdist_id" ] && [ -n "$recursor_id" ] && [ "$dnsdist_id" != "$recursor_id" ] ||
    fail "the blocks do not give the two servers names of their own"

# The zones. example.test is the recursor's own; fwd.test it forwards to the second instance.
mkdir -p "$work/rec" "$work/up"
{
    printf '%s\n' '$ORIGIN example.test.' '$TTL 300' \
        '@ IN SOA ns hostmaster 1 3600 600 86400 60' '@ IN NS ns' '@ IN MX 10 mail' \
        '@ IN TXT "tapcat test zone"' 'ns IN A 127.0.0.1' 'www IN A 192.0.2.10' \
        'www IN AAAA 2001:db8::10' 'alias IN CNAME www' 'mail IN A 192.0.2.25'
    for i in $(seq 1 10); do printf 'h%02d IN A 192.0.2.%d\n' "$i" $((100 + i)); done
} >"$work/rec/example.test.zone"
printf '%s\n' '$ORIGIN fwd.test.' '$TTL 300' '@ IN SOA ns hostmaster 1 3600 600 86400 60' \
    '@ IN NS ns' 'ns IN A 127.0.0.1' 'host IN A 192.0.2.53' >"$work/up/fwd.test.zone"

# Both instances: loopback only, no root hints, no address that they may query (a forwarder
# is exempt), no validation (it would ask for keys), files in the scratch directory.
common_conf() { # <dir> <port>
    printf '%s\n' "local-address=127.0.0.1:$2" "socket-dir=$1" hint-file=no \
        'dont-query=0.0.0.0/0, ::/0' query-local-address=127.0.0.1 security-poll-suffix= \
        dnssec=off daemon=no write-pid=no disable-syslog=yes threads=1
}
{
    common_conf "$work/up" "$up"
    echo "auth-zones=fwd.test=$work/up/fwd.test.zone"
} >"$work/up/recursor.conf"
{
    common_conf "$work/rec" "$rp"
    echo "auth-zones=example.test=$work/rec/example.test.zone"
    echo "forward-zones=fwd.test=127.0.0.1:$up"
    echo "lua-config-file=$work/rec/recursor.lua"
    echo "$recursor_conf"
} >"$work/rec/recursor.conf"
echo "$recursor_lua" >"$work/rec/recursor.lua"

# dnsdist: loopback, no security polling, the recursor as its backend, marked up so that no
# health check queries it (those would be logged by the recursor), a packet cache, the
# documented logging, and then a rule that answers by itself.
{
    echo "setLocal(\"127.0.0.1:$dp\")"
    echo 'setSecurityPollSuffix("")'
    echo "newServer({address=\"127.0.0.1:$rp\", name=\"$recursor_id\"}):setUp()"
    echo 'getPool(""):setCache(newPacketCache(1000))'
    echo "$dnsdist_block"
    echo 'addAction("blocked.example.test.", RCodeAction(DNSRCode.REFUSED))'
} >"$work/dnsdist.conf"
dnsdist --check-config -C "$work/dnsdist.conf" >"$work/dnsdist-check.log" 2>&1 ||
    fail "dnsdist does not take the configuration"

start "$tapcat_bin" -L -l "127.0.0.1:$tp" >"$work/tapcat.json" 2>"$work/tapcat.log"
tapcat_pid=$!
wait_for 10 "tapcat did not listen" grep -q 'Listening on' "$work/tapcat.log"
# The store's route: its tables, its sink (tapcat into svlogd) and a loader of the files that
# svlogd closes, as tapcat-store@.service and tapcat-store-load@.service run them; the loader
# lingers for the whole run, so that no path unit need start it again.
wait_for 60 "the ClickHouse server did not answer" ch --query 'SELECT 1'
ch --multiquery <"$lib/tapcat-store.sql" || fail "the statements of tapcat-store.sql failed"
mkdir -p "$work/bin" "$work/store"
ln -s "$tapcat_bin" "$work/bin/tapcat"
PATH="$work/bin:$PATH" start "$lib/tapcat-store-sink" "127.0.0.1:$sp" "$work/store" 2>"$work/store-sink.log"
wait_for 10 "the store's sink did not listen" grep -q 'Listening on' "$work/store-sink.log"
store_sink="host:127.0.0.1:$sp"
TAPCAT_STORE_RETRY=1 TAPCAT_STORE_LINGER=600 start "$lib/tapcat-store-load" "$work/store" \
    "$store_sink" --host 127.0.0.1 --port "$ch_port" 2>"$work/store-loader.log"
start pdns_recursor --config-dir="$work/up" >"$work/upstream.log" 2>&1
up_pid=$!
start pdns_recursor --config-dir="$work/rec" >"$work/recursor.log" 2>&1
rec_pid=$!
start dnsdist --supervised --disable-syslog -C "$work/dnsdist.conf" >"$work/dnsdist.log" 2>&1
dd_pid=$!
# Ready when each listens and each logger is connected to tapcat; no query is sent to find out,
# as it would be logged.
owns() { # <pid> <ss filter...>: a socket of the process matches
    local pid=$1
    shift
    ss -Htunap "$@" | grep -q "pid=$pid,"
}
for s in "up_pid $up" "rec_pid $rp" "dd_pid $dp"; do
    set -- $s
    wait_for 20 "${1%_pid} did not listen on 127.0.0.1:$2" owns "${!1}" state listening "sport = :$2"
done
for s in rec_pid dd_pid; do
    for p in "$tp" "$sp"; do
        wait_for 20 "${s%_pid} did not connect to tapcat at $p" owns "${!s}" state established "dport = :$p"
    done
done
echo "ok: $(dnsdist --version | head -n 1 | cut -d' ' -f1-2) on 127.0.0.1:$dp," \
    "recursor $(pdns_recursor --version 2>&1 | grep -o 'Recursor [0-9.]*' | head -n 1 | cut -d' ' -f2)" \
    "on 127.0.0.1:$rp (forwarding fwd.test to 127.0.0.1:$up), tapcat on 127.0.0.1:$tp," \
    "the store's sink on 127.0.0.1:$sp, ClickHouse $(ch --query 'SELECT version()') on 127.0.0.1:$ch_port"

# The queries: name, type, the rcode the zones give, transport.
queries=(
    "www.example.test. A NOERROR udp" "www.example.test. AAAA NOERROR udp"
    "alias.example.test. A NOERROR udp" "mail.example.test. A NOERROR udp"
    "mail.example.test. AAAA NOERROR udp" "example.test. MX NOERROR udp"
    "example.test. TXT NOERROR udp" "example.test. SOA NOERROR udp"
    "nosuch.example.test. A NXDOMAIN udp" "nosuch.example.test. AAAA NXDOMAIN udp"
    "host.fwd.test. A NOERROR udp" "blocked.example.test. A REFUSED udp"
    "www.example.test. TXT NOERROR tcp" "alias.example.test. AAAA NOERROR tcp"
)
for i in $(seq 1 10); do queries+=("$(printf 'h%02d.example.test. A NOERROR udp' "$i")"); done
# Straight to the recursor: a name outside its zones, which it must fail at once without asking
# anybody; one that it has answered before; and a name that fwd.test does not have (the
# recursor passes that NXDOMAIN on without the zone's SOA record, so dnsdist would not cache
# it, and a second round through dnsdist would reach the recursor again).
direct=("outside.invalid. A SERVFAIL udp" "www.example.test. A NOERROR udp"
    "nosuch.fwd.test. A NXDOMAIN udp")

# ask <port> <name> <type> <rcode> <transport>: one query with kdig, bounded in time; the
# status must be the zone's. The answer's addresses are kept.
ask() {
    local out status tcp=()
    [ "$5" = tcp ] && tcp=(+tcp)
    out=$(kdig @127.0.0.1 -p "$1" +time=2 +retry=0 "${tcp[@]}" "$2" "$3" 2>&1)
    status=$(sed -n 's/.*status: \([A-Z]*\).*/\1/p' <<<"$out" | head -n 1)
    [ "$status" = "$4" ] || fail "$2 $3 at port $1: status '${status:-none}', not $4: $out"
    awk '/^;; ANSWER SECTION/ { on = 1; next } /^;;/ || /^$/ { on = 0 }
         on && ($4 == "A" || $4 == "AAAA") { print $5 }' <<<"$out" >>"$work/addresses"
}
: >"$work/addresses"
# While the queries run, every socket on the machine is sampled, so that the check below sees
# the short-lived ones the servers open too.
start bash -c 'while :; do ss -Htunap; sleep 0.05; done' >"$work/sockets"
sampler=$!
for _ in 1 2; do
    for q in "${queries[@]}"; do ask "$dp" $q; done
done
for q in "${direct[@]}"; do ask "$rp" $q; done
echo "ok: ${#queries[@]} queries twice to dnsdist, ${#direct[@]} to the recursor; every status as the zones say"
kill -TERM -- "-$sampler"
wait "$sampler" 2>/dev/null

# Every socket of the servers is on loopback, the listening ones and those they opened, and
# the recursor sent out only the queries for fwd.test, to its forwarder (the second instance
# none at all).
for s in up_pid rec_pid dd_pid; do
    socks=$(grep "pid=${!s}," "$work/sockets" | sort -u)
    [ -n "$socks" ] || fail "${s%_pid} has no socket"
    bad=$(awk '$5 !~ /^127\.0\.0\.1:/ || $6 !~ /^(127\.0\.0\.1:[0-9]+|(0\.0\.0\.0|\*|\[::\]):\*)$/' <<<"$socks")
    [ -z "$bad" ] || fail "${s%_pid} has a socket off loopback: $bad"
done
echo "ok: every socket of the three servers is on 127.0.0.1 ($(sort -u "$work/sockets" |
    grep -c -E "pid=($up_pid|$rec_pid|$dd_pid),") seen while the queries ran)"
outqueries() { rec_control --socket-dir="$1" get all-outqueries 2>&1; }
fwd_names=$(printf '%s\n' "${queries[@]}" "${direct[@]}" | grep -c '\.fwd\.test\. ')
[ "$(outqueries "$work/rec")" = "$fwd_names" ] ||
    fail "the recursor sent $(outqueries "$work/rec") queries out, not the $fwd_names for fwd.test"
[ "$(outqueries "$work/up")" = 0 ] ||
    fail "the second instance sent $(outqueries "$work/up") queries out, not none"
echo "ok: the recursor sent out $fwd_names queries, all to its forwarder; the forwarder none"

# What each server must have logged, one line per document: server, type, name, type, rcode
# (- in a query), transport and the port that the query went to. dnsdist logs every query
# twice, the second time answered from its cache; the recursor sees each of the first round
# but the one that dnsdist refuses by itself, then those sent to it straight; it sends out one
# query for each name of fwd.test and has the answer cached from then on.
expected() {
    local q name type rcode proto
    for _ in 1 2; do
        for q in "${queries[@]}"; do
            read -r name type rcode proto <<<"$q"
            printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
                "$dnsdist_id" DNSQueryType "$name" "$type" - "${proto^^}" "$dp" \
                "$dnsdist_id" DNSResponseType "$name" "$type" "$rcode" "${proto^^}" "$dp"
        done
    done
    for q in "${queries[@]}" "${direct[@]}"; do
        read -r name type rcode proto <<<"$q"
        [ "$rcode" = REFUSED ] && continue
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
            "$recursor_id" DNSQueryType "$name" "$type" - "${proto^^}" "$rp" \
            "$recursor_id" DNSResponseType "$name" "$type" "$rcode" "${proto^^}" "$rp"
    done
    for q in "${queries[@]}" "${direct[@]}"; do
        read -r name type rcode proto <<<"$q"
        case "$name" in *.fwd.test.) ;; *) continue ;; esac
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
            "$recursor_id" DNSOutgoingQueryType "$name" "$type" - UDP "$up" \
            "$recursor_id" DNSIncomingResponseType "$name" "$type" "$rcode" UDP "$up"
    done
}
expected | sort >"$work/expected.tsv"
want=$(wc -l <"$work/expected.tsv")
# Until tapcat has written as many documents (the comparison below tells which are missing),
# then a second more for any that should not come.
for _ in $(seq 1 100); do
    [ "$(wc -l <"$work/tapcat.json")" -ge "$want" ] && break
    sleep 0.1
done
sleep 1

# Stop the servers, then tapcat: what it had received is written when it ends.
kill -TERM -- "-$dd_pid" "-$rec_pid" "-$up_pid"
wait "$dd_pid" "$rec_pid" "$up_pid" 2>/dev/null
kill -TERM -- "-$tapcat_pid"
wait "$tapcat_pid" 2>/dev/null
status=$?
[ $status -eq 143 ] || fail "tapcat ended with status $status, not by the SIGTERM it was sent"
! grep -q 'Closed connection' "$work/tapcat.log" ||
    fail "tapcat closed a connection for a frame it could not convert"

failed=0
check() { # <what> <expected> <got>
    if [ "$2" != "$3" ]; then
        echo "FAIL: $1 (expected left, tapcat right):" >&2
        diff <(echo "$2") <(echo "$3") | head -n 20 >&2
        failed=1
    else
        echo "ok: $1"
    fi
}
jqm() { jq -r -L "$lib" "include \"tapcat\"; $1" "${@:2}"; }
got=$(jqm '[.serverIdentity, (.type | typeName), .question.qName,
               (.question.qType | qtypeName), (.response.rcode | rcodeName // "-"),
               (.socketProtocol | socketProtocolName), .toPort] | @tsv' "$work/tapcat.json" |
    sort)
check "the $want documents: for each server, each query and response asked, with its rcode, transport and port" \
    "$(cat "$work/expected.tsv")" "$got"
for id in "$dnsdist_id" "$recursor_id"; do
    check "$id: every message id has one query and one response, of the same question" "" \
        "$(jq -r -s --arg id "$id" '
            map(select(.serverIdentity == $id)) | group_by(.messageId)[]
            | select((map(.type) | sort) != [1, 2] and (map(.type) | sort) != [3, 4]
                     or (map(.question) | unique | length) != 1)
            | "\(.[0].messageId): types \(map(.type)), \(map(.question.qName) | unique)"' \
            "$work/tapcat.json")"
done
check "every response has _latency and _latencyUsec >= 0" "" \
    "$(jq -c 'select(.type == 2 or .type == 4) | select(._latency == null or ._latencyUsec < 0)
              | {serverIdentity, type, qName: .question.qName}' "$work/tapcat.json")"
check "the addresses in the responses' records are those the client got" \
    "$(sort -u "$work/addresses")" \
    "$(jqm 'select(.type == 2 or .type == 4) | .response.rrs // [] | .[] | rdataAddress // empty' \
        "$work/tapcat.json" | sort -u)"

# The store: every document is in ClickHouse once, read with FINAL, counted per server, type
# and name, within 20 seconds: svlogd closes its file 2 seconds after a line came, the loader
# looks every second.
per_name() { sort | uniq -c | awk '{ printf "%s\t%s\t%s\t%d\n", $2, $3, $4, $1 }'; }
want_store=$(jqm '[.serverIdentity, (.type | typeName), .question.qName] | @tsv' "$work/tapcat.json" |
    per_name)
stored() {
    ch --query "SELECT serverIdentity, typeName, qName FROM dns.messages FINAL
                WHERE sink = '$store_sink' FORMAT TSV" | per_name
}
deadline=$((SECONDS + 20))
until [ "$(stored)" = "$want_store" ] || [ $SECONDS -ge $deadline ]; do sleep 0.2; done
check "the store: every document of the servers is in ClickHouse once (counts per server, type and name)" \
    "$want_store" "$(stored)"
check "the store: no message has two rows when read with FINAL" "" \
    "$(ch --query "SELECT messageId, type FROM dns.messages FINAL WHERE sink = '$store_sink'
                   GROUP BY messageId, type HAVING count() > 1 FORMAT TSV")"

counts=$(jqm '[.serverIdentity, (.type | typeName)] | @tsv' "$work/tapcat.json" |
    sort | uniq -c | awk '{ printf "%s%s %s %d", sep, $2, $3, $1; sep = ", " }')
[ $failed -eq 0 ] && echo "dns-servers: dnsdist and the recursor sent $want documents, each as asked ($counts)"
exit $failed
