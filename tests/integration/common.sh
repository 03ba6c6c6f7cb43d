# shellcheck shell=bash disable=SC2154  # work and groups are the sourcing script's
# What the integration scripts share: starting processes in groups of their own, failing with
# the logs at hand, waiting for a condition, and a ClickHouse server of their own on loopback.
# Sourced by a script that has set `work` (its scratch directory) and `groups` (an array), and
# that stops every recorded group on exit.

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
# clickhouse_config <port> [<more config>]: the configuration of a ClickHouse server in
# $work/ch that listens on 127.0.0.1:<port> only, keeps its files in $work/ch and has a
# passwordless default user for 127.0.0.1; <more config> goes inside its top element.
clickhouse_config() {
    local ch_port=$1 more=${2:-}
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
$more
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
}
