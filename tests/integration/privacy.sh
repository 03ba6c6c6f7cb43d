#!/usr/bin/env bash
# Client addresses masked in the store, as docs/cookbook.md sets it up ("Client addresses,
# masked"): a ClickHouse server on loopback with the tables of packaging/tapcat-store.sql, its
# choice in dns_private.client_privacy given as the cookbook gives it (the row as data, never in a
# query's text), and documents loaded by tapcat-store-load: the sample, generated messages, the
# recordings of real servers (tests/data/captures) and edge cases of addresses. It checks:
#   - prefix: the counts per /24 and /48 are those worked out here from the documents, and no
#     full client address is in any column of any table of the store;
#   - hash: one value per address, the keyed hash that the cookbook writes down (so its query for
#     one address finds that address's messages), the counts per client those of the full
#     addresses, and again no full address anywhere; the key is in none of the server's logs,
#     its query log (every query logged here) or the loader's log;
#   - a setting that is not one row of a known mode with its key refuses every insert, and the
#     loader keeps its file until the setting is mended, rather than store an address unmasked.
#
#   privacy.sh <build dir> <source dir>
#
# Everything it starts runs in a process group of its own and is stopped by that id on exit.
set -uo pipefail
build_dir=$(realpath "$1")
source_dir=$(realpath "$2")
tapcat_bin="$build_dir/tapcat"
gensample="$build_dir/examples/tapcat_gensample"
sample="$source_dir/examples/sample.tapcat"
lib="$source_dir/packaging"
export LC_ALL=C

. "$source_dir/tests/integration/lib.sh"
. "$source_dir/tests/docs/free-port.sh"
begin_script privacy clickhouse-server clickhouse-client jq python3 "$tapcat_bin" "$gensample"

# The server logs at its most talkative level, and every query to system.query_log: the places
# where a key given the wrong way would show.
host_name_is_local || fail "no server started"
ch() { clickhouse-client --host 127.0.0.1 --port "$ch_port" "$@"; }
# A port found free may be taken before the server binds it: then it is started on another.
for _ in 1 2 3 4 5; do
    ch_port=$(unused_port) || fail "no free port"
    rm -rf "$work/ch"
    ch_log_level=trace ch_log_queries=1 write_server_config "$work/ch" "$ch_port" 1000000000 "$ch_port"
    # Beside the default user, which loads, a user who may read the database dns alone, as the
    # cookbook advises for those who query the messages.
    sed -i 's|</users>|<reader><password></password><networks><ip>127.0.0.1</ip></networks><profile>default</profile><quota>default</quota><allow_databases><database>dns</database></allow_databases></reader></users>|' \
        "$work/ch/users.xml"
    start clickhouse-server --config-file="$work/ch/config.xml" >>"$work/server-stdout.log" 2>&1
    server=$!
    await_server "$work/ch" ch && break
    kill -TERM -- "-$server" 2>/dev/null
    wait "$server" 2>/dev/null
done
ch --query 'SELECT 1' >/dev/null 2>&1 || fail "no free port for the ClickHouse server in five tries"
ch --multiquery <"$lib/tapcat-store.sql" || fail "the statements of tapcat-store.sql failed"
echo "ok: ClickHouse $(ch --query 'SELECT version()') on 127.0.0.1:$ch_port"

# The documents. The edge cases are a query of the sample with another address, each with a
# messageId of its own: bits set just past the /48 and just past the /24, the ends of the ranges,
# no address at all.
"$tapcat_bin" -L <"$sample" 2>/dev/null >"$work/docs.json"
"$gensample" 2000 11 | "$tapcat_bin" -L 2>/dev/null >>"$work/docs.json"
cat "$source_dir"/tests/data/captures/*.pb | "$tapcat_bin" -L 2>/dev/null >>"$work/docs.json"
query=$(jq -c 'select(.type == 1)' "$work/docs.json" | head -n 1)
for from in 2001:db8:ab:ffff:ffff:ffff:ffff:ffff 2001:db8:ab:1:: 2001:db8:ac:: ffff:ffff:ffff:ffff:: :: \
    192.0.2.255 192.0.3.1 255.255.255.255 0.0.0.1 10.1.2.3 ""; do
    i=$((${i-0} + 1))
    jq -S -c --arg from "$from" --arg id "edge-$i" '.from = $from | .messageId = $id' <<<"$query"
done >>"$work/docs.json"
n=$(wc -l <"$work/docs.json")

# expected <prefix | hash <key>>: the client column and its count for each value, worked out
# here from the documents' "from", sorted.
expected() {
    python3 -c '
import collections, hashlib, ipaddress, json, sys
mode, key = sys.argv[1], (sys.argv[2] if len(sys.argv) > 2 else "").encode()
def mask(a):
    if a == "":
        return ""
    if mode == "hash":
        inner = hashlib.sha256(key + a.encode()).digest()
        return hashlib.sha256(key + inner).digest()[:16].hex()
    bits = 48 if ":" in a else 24
    return ipaddress.ip_network(a + "/" + str(bits), strict=False).network_address.compressed
counts = collections.Counter(mask(json.loads(line)["from"]) for line in sys.stdin)
for client, count in counts.items():
    print(client + "\t" + str(count))
' "$@" <"$work/docs.json" | sort
}
# The full client addresses sent that a mask would change: none may be stored. (The real
# servers' recordings were made on loopback, where 127.0.0.1 and ::1 are the server's addresses
# too, in the server column: those are left out.)
python3 -c '
import ipaddress, json, sys
docs = [json.loads(line) for line in sys.stdin]
servers = {d["to"] for d in docs}
for d in docs:
    a = d["from"]
    if a and a not in servers and \
            ipaddress.ip_network(a + ("/48" if ":" in a else "/24"), strict=False).network_address.compressed != a:
        print(a)
' <"$work/docs.json" | sort -u >"$work/full.addresses"
[ "$(wc -l <"$work/full.addresses")" -gt 400 ] || fail "too few client addresses to mask"

# set_privacy <mode> [key]: the cookbook's way: empty the table, then its one row as data.
set_privacy() {
    ch --query 'TRUNCATE TABLE dns_private.client_privacy' &&
        printf '%s\t%s\n' "$1" "${2-}" | ch --query 'INSERT INTO dns_private.client_privacy FORMAT TSV'
}
# load <sink>: the documents through tapcat-store-load, as one closed file of a sink.
load() {
    mkdir -p "$work/log/$1"
    cp "$work/docs.json" "$work/log/$1/@400000000000000a00000001.s"
    TAPCAT_STORE_LINGER=0 timeout 120 "$lib/tapcat-store-load" "$work/log/$1" "$1" --host 127.0.0.1 --port "$ch_port" \
        2>>"$work/loader.log" && [ -z "$(ls "$work/log/$1")" ]
}
clients() { # <sink>: the client column and its count for each value, sorted
    ch --query "SELECT client, count() FROM dns.messages FINAL WHERE sink = '$1' GROUP BY client FORMAT TSV" | sort
}
# Every column of every table of the store that keeps rows, as text; no field may hold, or be, a
# full address (as a word: 192.0.2.1 is no part of 192.0.2.10).
no_full_address() { # <what>
    local tables t found
    tables=$(ch --query "SELECT concat(database, '.', name) FROM system.tables WHERE database IN ('dns', 'dns_private')
        AND engine NOT IN ('Null', 'MaterializedView', 'View', 'Distributed') FORMAT TSV")
    for t in $tables; do ch --query "SELECT * FROM $t FORMAT TSV"; done >"$work/dump.tsv"
    found=$(grep -o -w -F -f "$work/full.addresses" "$work/dump.tsv" | sort -u | head -n 5)
    check "$what: no full client address in any column of the store's tables (${tables//$'\n'/ })" "" "$found"
}

# --- prefix
set_privacy prefix || fail "the prefix setting was refused"
load prefix || fail "the loader did not load its file with the prefix setting"
check "prefix: the counts per /24 and /48 of the $n documents" "$(expected prefix)" "$(clients prefix)"
what=prefix no_full_address

# --- hash, with a key made here, as an operator makes one, given as data.
key=$(head -c 32 /dev/urandom | base64)
set_privacy hash "$key" || fail "the hash setting was refused"
load hash || fail "the loader did not load its file with the hash setting"
want=$(expected hash "$key")
check "hash: one keyed hash per address, as the cookbook writes it, with its address's count" "$want" "$(clients hash)"
check "hash: as many clients as addresses" \
    "$(jq -r .from "$work/docs.json" | sort -u | wc -l)" "$(clients hash | wc -l)"
what="prefix and hash" no_full_address
# The cookbook's query for one address, with the key read where it is.
lookup=$(awk '/^```sql$/ { k++; on = (k == 5); next } /^```$/ { on = 0 } on' "$source_dir/docs/cookbook.md" | sed 's/;$//')
grep -q "192.0.2.44" <<<"$lookup" || fail "the cookbook's fifth sql block does not look up 192.0.2.44"
address=$(jq -r 'select(.from | test("^192\\.0\\.2\\.[0-9]+$")) | .from' "$work/docs.json" | sort | uniq -c | sort -rn |
    awk 'NR == 1 { print $2 }')
check "hash: the cookbook's query for one address counts its messages" \
    "$(jq -r --arg a "$address" 'select(.from == $a) | .from' "$work/docs.json" | wc -l)" \
    "$(ch --query "${lookup//192.0.2.44/$address}" | sed -n 1p)"
ch --query 'SYSTEM FLUSH LOGS' || fail "the server did not flush its logs"
check "hash: the key is in no query that the server logged" 0 \
    "$(ch --query 'SELECT query FROM system.query_log FORMAT TSV' | grep -c -F -e "$key")"
[ "$(grep -c 'query_log\|executeQuery' "$work/ch/server.log")" -gt 0 ] || fail "the server logged no query at all"
check "hash: the key is in none of the server's and the loader's logs" "" \
    "$(grep -l -F -e "$key" "$work"/ch/*.log "$work"/*.log 2>/dev/null)"

reader() { clickhouse-client --host 127.0.0.1 --port "$ch_port" --user reader "$@"; }
check "a user who may read dns alone reads the messages" "$(ch --query 'SELECT count() FROM dns.messages')" \
    "$(reader --query 'SELECT count() FROM dns.messages')"
reader --query 'SELECT key FROM dns_private.client_privacy' >/dev/null 2>&1 &&
    { echo "FAIL: a user who may read dns alone read the key" >&2; failed=1; }

# --- Settings that must refuse every insert: nothing reaches dns.messages.
rows=$(ch --query 'SELECT count() FROM dns.messages')
while IFS='|' read -r what rows_in; do
    [ -n "$what" ] || continue
    ch --query 'TRUNCATE TABLE dns_private.client_privacy'
    [ -z "$rows_in" ] || printf '%b' "$rows_in" | ch --query 'INSERT INTO dns_private.client_privacy FORMAT TSV'
    sed 's/^{/{"sink":"refused",/' "$work/docs.json" | ch --input_format_import_nested_json=1 \
        --input_format_skip_unknown_fields=1 --query 'INSERT INTO dns.documents FORMAT JSONEachRow' 2>/dev/null &&
        { echo "FAIL: an insert was taken with $what" >&2; failed=1; continue; }
    check "refused with $what: no row stored" "$rows" "$(ch --query 'SELECT count() FROM dns.messages')"
done <<'CASES'
no row|
two rows|prefix\t\nhash\t0123456789abcdef0123\n
an unknown mode|mask\t\n
a key of 15 bytes for hash|hash\t0123456789abcde\n
CASES
# The loader, meanwhile: its file waits, and goes in once the setting is mended.
ch --query 'TRUNCATE TABLE dns_private.client_privacy'
mkdir -p "$work/log/waiting"
cp "$work/docs.json" "$work/log/waiting/@400000000000000a00000001.s"
TAPCAT_STORE_RETRY=1 TAPCAT_STORE_LINGER=0 start "$lib/tapcat-store-load" "$work/log/waiting" waiting \
    --host 127.0.0.1 --port "$ch_port" 2>>"$work/waiting-loader.log"
wait_for 30 "the loader did not say that its insert failed" grep -q 'failed; trying again' "$work/waiting-loader.log"
check "no row: the loader keeps its file" 1 "$(find "$work/log/waiting" -name '@*.s' | wc -l)"
set_privacy prefix || fail "the prefix setting was refused"
wait_for 30 "the loader did not load its file once the setting was mended" bash -c "[ -z \"\$(ls '$work/log/waiting')\" ]"
check "mended: the waiting file's rows, masked" "$(expected prefix)" "$(clients waiting)"

[ $failed -eq 0 ] && echo "privacy: masked client addresses in the store, and never a full one"
exit $failed
