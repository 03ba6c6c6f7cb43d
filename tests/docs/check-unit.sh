#!/usr/bin/env bash
# The service template: systemd-analyze verify finds nothing to say about it and its offline
# security review rates it "OK" (both skipped where the tool is missing); its start order and
# restart settings are there; and its ExecStart line, run the way systemd runs it, maps the
# instance to the right listen address and output file and really appends JSON lines there.
#
#   check-unit.sh <tapcat binary> <source dir>
set -uo pipefail
tapcat_bin=$(realpath "$1")
source_dir=$(realpath "$2")
unit="$source_dir/packaging/tapcat@.service"
skip=0
failed=0

work=$(mktemp -d "${TMPDIR:-/tmp}/tapcat-unit.XXXXXX")
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT

# verify_silent <directory> <unit> <what>: systemd-analyze verify, run in <directory>, says
# nothing about <unit>.
verify_silent() {
    local out rc
    out=$(cd "$1" && systemd-analyze verify --man=no "$2" 2>&1)
    rc=$?
    if [ $rc -ne 0 ] || [ -n "$out" ]; then
        echo "FAIL: systemd-analyze verify $3 (status $rc):" >&2
        echo "$out" >&2
        failed=1
    else
        echo "ok: systemd-analyze verify is silent on $3"
    fi
}

if command -v systemd-analyze >/dev/null; then
    verify_silent "$work" "$unit" "the service unit"
    # A template's address only exists in an instance: the socket is checked as one, with its
    # service beside it.
    mkdir -p "$work/socket"
    cp "$source_dir/packaging/tapcat@.socket" "$work/socket/tapcat@2222.socket"
    cp "$unit" "$work/socket/tapcat@2222.service"
    verify_silent "$work/socket" tapcat@2222.socket "the socket unit"
    # The offline security review, on an instance of the template: the hardening must keep
    # the exposure "OK" (below 2.0 on systemd's scale of 0 to 10).
    cp "$unit" "$work/tapcat@2222.service"
    out=$(cd "$work" && systemd-analyze security --offline=true --no-pager tapcat@2222.service 2>&1)
    level=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$out")
    if [ -z "$level" ]; then
        echo "FAIL: systemd-analyze security gave no exposure level:" >&2
        echo "$out" >&2
        failed=1
    elif awk -v l="$level" 'BEGIN { exit !(l >= 2.0) }'; then
        echo "FAIL: systemd-analyze security rates the unit's exposure $level, not below 2.0" >&2
        failed=1
    else
        echo "ok: systemd-analyze security rates the exposure $level"
    fi
else
    echo "skip: systemd-analyze is not installed"
    skip=1
fi

for key in Type=notify IPAccounting=yes DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes \
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" Restart=on-failure LogsDirectory=tapcat; do
    grep -qxF "$key" "$unit" || { echo "FAIL: the unit lacks $key" >&2; failed=1; }
done
grep -q '^LimitNOFILE=[0-9]' "$unit" || { echo "FAIL: the unit does not raise LimitNOFILE" >&2; failed=1; }
# Started once the network is up; restarted after a pause, and never given up on for good.
for key in Wants=network-online.target After=network-online.target StartLimitIntervalSec=0; do
    grep -qxF "$key" "$unit" || { echo "FAIL: the unit lacks $key" >&2; failed=1; }
done
grep -qE '^RestartSec=[1-9]' "$unit" || { echo "FAIL: the unit restarts without a pause" >&2; failed=1; }
# The peer restriction is shown, commented, for a drop-in.
for key in '#IPAddressDeny=any' '#IPAddressAllow='; do
    grep -q "^$key" "$unit" || { echo "FAIL: the unit does not show $key" >&2; failed=1; }
done

# ExecStart as systemd would run it for an instance: "$$" is a literal "$", %I the unescaped
# and %i the escaped instance name, LOGS_DIRECTORY the directory that LogsDirectory= made.
exec_line=$(sed -n 's/^ExecStart=//p' "$unit")
exec_command() { # <instance, unescaped (%I)> <instance as in the unit name (%i)>
    local cmd=${exec_line//\$\$/\$}
    cmd=${cmd//%I/$1}
    echo "${cmd//%i/$2}"
}
run_instance() { # <%I> <%i> <PATH>: runs ExecStart in the foreground
    mkdir -p "$work/logs"
    env PATH="$3" LOGS_DIRECTORY="$work/logs" bash -c "exec $(exec_command "$1" "$2")"
}

# The address mapping, with a stand-in that records its arguments and where its output goes.
mkdir -p "$work/stub"
cat >"$work/stub/tapcat" <<'STUB'
#!/bin/sh
echo "args: $*"
STUB
chmod +x "$work/stub/tapcat"
# Cases: %I|%i|expected arguments (the IPv6 instance as systemd-escape --template makes it).
for case in "2222|2222|args: -L -l :2222" \
    "127.0.0.1:2222|127.0.0.1:2222|args: -L -l 127.0.0.1:2222" \
    '[::1]:2222|\x5b::1\x5d:2222|args: -L -l [::1]:2222'; do
    IFS='|' read -r unescaped escaped want <<<"$case"
    rm -rf "$work/logs"
    if ! run_instance "'$unescaped'" "'$escaped'" "$work/stub:/usr/bin:/bin"; then
        echo "FAIL: ExecStart for instance $escaped failed" >&2
        failed=1
        continue
    fi
    got=$(cat "$work/logs/$escaped.json" 2>/dev/null)
    if [ "$got" != "$want" ]; then
        echo "FAIL: instance $escaped ran \"$got\" into $escaped.json, expected \"$want\"" >&2
        failed=1
    else
        echo "ok: instance $escaped -> $want, output in $escaped.json"
    fi
done

# The real program behind the same line, on a loopback port: a client's messages arrive as
# JSON lines in the instance's file, appended to what was there.
. "$(dirname "$0")/free-port.sh"
port=$(free_port) || { echo "FAIL: no free port" >&2; exit 1; }
instance="127.0.0.1:$port"
mkdir -p "$work/bin" "$work/logs"
ln -s "$tapcat_bin" "$work/bin/tapcat"
echo "kept" >"$work/logs/$instance.json"
# In the background without a subshell between, so that the job's process is tapcat itself
# (env, bash and sh all exec) and killing the job ends it.
env PATH="$work/bin:/usr/bin:/bin" LOGS_DIRECTORY="$work/logs" \
    bash -c "exec $(exec_command "$instance" "$instance")" 2>"$work/stderr" &
tapcat_pid=$!
for _ in $(seq 1 100); do
    grep -q 'Listening on' "$work/stderr" && break
    sleep 0.1
done
sample="$source_dir/examples/sample.tapcat"
cat "$sample" >"/dev/tcp/127.0.0.1/$port"
want=$("$tapcat_bin" -L <"$sample" 2>/dev/null | wc -l)
file="$work/logs/$instance.json"
for _ in $(seq 1 100); do
    [ "$(wc -l <"$file")" -ge $((want + 1)) ] && break
    sleep 0.1
done
kill "$tapcat_pid" 2>/dev/null
wait 2>/dev/null
if [ "$want" -lt 1 ] || [ "$(head -n 1 "$file")" != "kept" ] ||
    ! diff <(tail -n +2 "$file") <("$tapcat_bin" -L <"$sample" 2>/dev/null) >/dev/null; then
    echo "FAIL: the service command did not append the sample's $want documents to $file:" >&2
    head -c 2000 "$file" >&2
    cat "$work/stderr" >&2
    failed=1
else
    echo "ok: the service command appended $want JSON lines"
fi

[ $failed -ne 0 ] && exit 1
[ $skip -ne 0 ] && exit 77
exit 0
