# shellcheck shell=bash
# What the scripts that start ClickHouse servers on loopback share (tests/integration/*.sh and
# bench/store.sh): helpers for starting, waiting and checking, the guard against a server that
# would ask a DNS server for its own name, and a server's configuration. Sourced; the caller
# then calls begin_script, or defines fail(), $work, and the array `groups` that start() fills.

# begin_script <name> <tool>...: how each test script begins. It fails at once where a tool it
# needs is missing, makes its scratch directory $work, empties `groups`, sets the traps that stop
# what it starts, and, unless the caller has its own, defines fail(): the reason, the logs' ends,
# and the end of the script.
begin_script() {
    local name=$1 tool
    shift
    for tool; do
        command -v "$tool" >/dev/null ||
            { echo "FAIL: $tool is missing (make test-integration installs and builds it)" >&2; exit 1; }
    done
    work=$(mktemp -d "${TMPDIR:-/tmp}/tapcat-$name.XXXXXX")
    groups=()
    trap stop_started EXIT
    trap 'exit 1' INT TERM
    declare -F fail >/dev/null || fail() {
        echo "FAIL: $*" >&2
        show_logs
        exit 1
    }
}

# Stops what the script started: every process group start() began, then the loaders whose
# groups the stand-ins of the path unit wrote into $work/*.loader-pid (after the stand-ins, so
# that those start no loader after the loaders went), and removes $work. The tests' EXIT trap.
stop_started() {
    local g f
    for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null; done
    for f in "$work"/*.loader-pid; do
        [ -s "$f" ] && kill -TERM -- "-$(cat "$f")" 2>/dev/null
    done
    for g in "${groups[@]}"; do wait "$g" 2>/dev/null; done
    rm -rf "$work"
}
# The ends of the scripts' and the servers' logs under $work, for the reader of a failure.
show_logs() {
    local log
    for log in "$work"/*.log "$work"/*/server.err.log; do
        [ -s "$log" ] && { echo "--- ${log#"$work"/}:" >&2; tail -n 20 "$log" >&2; }
    done
}

# Starts a command in the background as the leader of a new process group (setsid runs it in
# place, a background job of a script being no group leader) and records the group.
start() {
    setsid "$@" &
    groups+=($!)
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
# A port that free_port finds free and that no socket of this machine holds as its own port:
# where the system's ephemeral ports reach below 32768 (10000 and up on some machines), the
# outgoing connections of other programs hold ports of free_port's range, and a bind to one of
# them fails. (A program may still take it before it is bound: await_server tells.)
unused_port() {
    local p
    for _ in $(seq 1 50); do
        p=$(free_port) || return 1
        if [ -z "$(ss -Htan "sport = :$p" 2>/dev/null)" ]; then
            echo "$p"
            return 0
        fi
    done
    return 1
}
# await_server <dir> <client command...>: waits until the server whose files are under <dir>
# answers the client command (status 0), or says that its port is taken (status 1, its error log
# moved aside for the next try). A port that free_port found free can be taken before the server
# binds it, also as the local port of an outgoing connection where the system's ephemeral ports
# reach that low (10000 and up on some machines): then the caller starts it again on another.
await_server() {
    local dir=$1
    shift
    for _ in $(seq 1 600); do
        "$@" --query 'SELECT 1' >/dev/null 2>&1 && return 0
        if grep -qs 'Address already in use' "$dir/server.err.log"; then
            mv "$dir/server.err.log" "$dir/server.err.log.taken"
            return 1
        fi
        sleep 0.1
    done
    fail "the ClickHouse server of ${dir#"$work"/} did not answer within 60 seconds"
}
failed=0
check() { # <what> <expected> <got>
    if [ "$2" != "$3" ]; then
        echo "FAIL: $1 (expected left, got right):" >&2
        diff <(echo "$2") <(echo "$3") | head -n 20 >&2
        failed=1
        return 1
    fi
    echo "ok: $1"
}

# A server looks up its own host name once, at its first connection, whatever its configuration
# (a display_name does not spare it): that name must be answered on this machine, by /etc/hosts
# or the host's own name service, never by a DNS server. False, with the reason, otherwise.
host_name_is_local() {
    local own
    own=$(hostname)
    getent -s files hosts "$own" >/dev/null || getent -s myhostname hosts "$own" >/dev/null || {
        echo "the host name '$own' is not in /etc/hosts: a ClickHouse server would ask a DNS server for it" >&2
        return 1
    }
}

# write_server_config <dir> <tcp port> <max memory> <shard port>...: config.xml and users.xml of
# a server listening on 127.0.0.1 alone, its files under <dir>, a passwordless default user that
# may connect from 127.0.0.1 alone, and dns_cluster made of one shard per <shard port>. Every
# host is a literal address, and the interserver host is given although no interserver port is
# opened, so that a port added later does not make the server resolve its own name. The server
# logs warnings and errors, or at the level in $ch_log_level, and with ch_log_queries=1 the
# default user's queries go to system.query_log too.
write_server_config() {
    local dir=$1 port=$2 memory=$3 shards="" p level=${ch_log_level:-warning} queries=${ch_log_queries:-0}
    shift 3
    for p in "$@"; do
        shards+="<shard><replica><host>127.0.0.1</host><port>$p</port></replica></shard>"
    done
    mkdir -p "$dir"
    cat >"$dir/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
    <logger>
        <level>$level</level>
        <log>$dir/server.log</log>
        <errorlog>$dir/server.err.log</errorlog>
    </logger>
    <listen_host>127.0.0.1</listen_host>
    <interserver_http_host>127.0.0.1</interserver_http_host>
    <tcp_port>$port</tcp_port>
    <path>$dir/data/</path>
    <tmp_path>$dir/tmp/</tmp_path>
    <user_files_path>$dir/user_files/</user_files_path>
    <format_schema_path>$dir/format_schemas/</format_schema_path>
    <users_config>users.xml</users_config>
    <default_profile>default</default_profile>
    <default_database>default</default_database>
    <mark_cache_size>67108864</mark_cache_size>
    <uncompressed_cache_size>67108864</uncompressed_cache_size>
    <timezone>UTC</timezone>
    <remote_servers><dns_cluster>$shards</dns_cluster></remote_servers>
</yandex>
XML
    cat >"$dir/users.xml" <<XML
<?xml version="1.0"?>
<yandex>
    <profiles><default><max_memory_usage>$memory</max_memory_usage><log_queries>$queries</log_queries></default></profiles>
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
}
