#!/usr/bin/env bash
# The service templates, tapcat@.service and tapcat-svlogd@.service, and the socket: systemd-
# analyze verify, run as an operator runs it (on the template files and on instances beside
# them, man pages looked up) where tapcat's page is the only one, finds nothing to say about
# them (of the socket template alone, only that "i", the instance it is checked as, is no
# address), and the offline security review rates each service "OK" (both skipped where the
# tool is missing); the start order and restart settings are there; tapcat@.service's ExecStart
# line, run the way systemd runs it, maps the instance to the right listen address and output
# file and really appends JSON lines there; and tapcat-svlogd@.service's, on the real program,
# rotates its files with no document lost or cut (skipped where svlogd is missing).
#
#   check-unit.sh <tapcat binary> <source dir>
set -uo pipefail
tapcat_bin=$(realpath "$1")
source_dir=$(realpath "$2")
unit="$source_dir/packaging/tapcat@.service"
svlogd_unit="$source_dir/packaging/tapcat-svlogd@.service"
skip=0
failed=0

work=$(mktemp -d "${TMPDIR:-/tmp}/tapcat-unit.XXXXXX")
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT

# verify_silent <directory> <unit file or name>: systemd-analyze verify, run in <directory> as an
# operator runs it (man pages looked up), says nothing about the unit.
verify_silent() {
    local out rc
    out=$(cd "$1" && systemd-analyze verify "$2" 2>&1)
    rc=$?
    if [ $rc -ne 0 ] || [ -n "$out" ]; then
        echo "FAIL: systemd-analyze verify $2 (status $rc):" >&2
        echo "$out" >&2
        failed=1
    else
        echo "ok: systemd-analyze verify is silent on $2"
    fi
}

if command -v systemd-analyze >/dev/null; then
    # The units as installed, alone in their directory, and tapcat's man page as the only one
    # that man finds (no trailing colon, so not the system's): the units verify on a system
    # with the package alone, without what it only suggests (runit, whose svlogd(8) this
    # machine may well have).
    system="$work/system"
    mkdir -p "$system" "$work/man/man1"
    cp "$unit" "$source_dir/packaging/tapcat@.socket" "$svlogd_unit" "$system/"
    gzip -9nc "$source_dir/man/tapcat.1" >"$work/man/man1/tapcat.1.gz"
    export MANPATH="$work/man"
    # Templates and instances, by path; an instance comes from the template beside it. (An
    # instance name with a colon, such as tapcat@127.0.0.1:2222, is one that systemd-analyze
    # verify cannot take: it fails with "Couldn't process aliases" whatever the unit says.)
    units=(tapcat@.service tapcat@2222.service tapcat@2222.socket tapcat-svlogd@.service tapcat-svlogd@2222.service)
    for name in "${units[@]}"; do
        verify_silent "$work" "$system/$name"
    done
    # By name, from the directory that holds the units.
    verify_silent "$system" tapcat@2222.socket
    # The socket template on its own: systemd-analyze makes it the instance "i", which is no
    # address to listen on. That is all it may find; any other line is a fault of the unit.
    out=$(cd "$work" && systemd-analyze verify "$system/tapcat@.socket" 2>&1)
    other=$(grep -vF -e "Failed to parse address value in 'i'" -e "tapcat@i.socket: Unit has no Listen setting" \
        -e "Unit tapcat@i.socket has a bad unit file setting." <<<"$out")
    if [ -n "$other" ]; then
        echo "FAIL: systemd-analyze verify tapcat@.socket finds more than its instance \"i\":" >&2
        echo "$out" >&2
        failed=1
    else
        echo "ok: systemd-analyze verify finds nothing in tapcat@.socket but that \"i\" is no address"
    fi
    # The offline security review, on an instance of each service template: the hardening
    # must keep the exposure "OK" (below 2.0 on systemd's scale of 0 to 10).
    for template in "$unit" "$svlogd_unit"; do
        instance=$(basename "$template" | sed 's/@/@2222/')
        mkdir -p "$work/security"
        cp "$template" "$work/security/$instance"
        out=$(cd "$work/security" && systemd-analyze security --offline=true --no-pager "$instance" 2>&1)
        level=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$out")
        if [ -z "$level" ]; then
            echo "FAIL: systemd-analyze security gave no exposure level for $instance:" >&2
            echo "$out" >&2
            failed=1
        elif awk -v l="$level" 'BEGIN { exit !(l >= 2.0) }'; then
            echo "FAIL: systemd-analyze security rates the exposure of $instance $level, not below 2.0" >&2
            failed=1
        else
            echo "ok: systemd-analyze security rates the exposure of $instance $level"
        fi
    done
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
# Who may connect: the lists in force in the units as they stand in the source (verified
# above), and the drop-in that opens them to an operator's servers, shown at the top of the unit.
. "$(dirname "$0")/ip-allow.sh"
check_ip_lists "$source_dir/packaging"
grep -q '^#   IPAddressAllow=[0-9]' "$unit" ||
    { echo "FAIL: the unit shows no drop-in that adds to IPAddressAllow=" >&2; failed=1; }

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
    grep -qs 'Listening on' "$work/stderr" && break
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

# tapcat-svlogd@.service: its ExecStart, played by hand as above, on the real program. It finds
# tapcat-svlogd-sink in libexec/tapcat of either prefix; here, the source's, through PATH.
svlogd_line=$(sed -n 's/^ExecStart=//p' "$svlogd_unit")
for dir in /usr/local/libexec/tapcat /usr/libexec/tapcat; do
    grep -qF "$dir:" <<<"$svlogd_line" ||
        { echo "FAIL: tapcat-svlogd@.service does not look for its command in $dir" >&2; failed=1; }
done
if command -v svlogd >/dev/null; then
    ln -s "$source_dir/packaging/tapcat-svlogd-sink" "$work/bin/tapcat-svlogd-sink"
    port=$(free_port) || { echo "FAIL: no free port" >&2; exit 1; }
    instance="127.0.0.1:$port"
    logs="$work/svlogd/$instance"
    svlogd_cmd=$(sed 's/export PATH=[^;]*; //; s/\$\$/$/g' <<<"$svlogd_line")
    svlogd_cmd=${svlogd_cmd//%I/$instance}
    # sink_run <copies>: starts the command, sends that many copies of the sample on one
    # connection and waits for their documents in the directory's files, then stops it as
    # systemd does with KillMode=mixed: SIGTERM to tapcat alone, and svlogd, its child, ends by
    # itself (its lock on the directory goes).
    sink_run() {
        local n
        for n in $(seq 1 "$1"); do cat "$sample"; done >"$work/svlogd.send"
        "$tapcat_bin" -L <"$work/svlogd.send" 2>/dev/null >>"$work/svlogd.want"
        env PATH="$work/bin:/usr/bin:/bin" LOGS_DIRECTORY="$logs" \
            bash -c "exec $svlogd_cmd" 2>"$work/svlogd.stderr" &
        local pid=$!
        for _ in $(seq 1 100); do
            grep -qs 'Listening on' "$work/svlogd.stderr" && break
            sleep 0.1
        done
        cat "$work/svlogd.send" >"/dev/tcp/127.0.0.1/$port"
        for _ in $(seq 1 100); do
            [ "$(zcat -f "$logs"/@*.s "$logs/current" 2>/dev/null | wc -l)" -ge "$(wc -l <"$work/svlogd.want")" ] && break
            sleep 0.1
        done
        kill "$pid"
        wait "$pid" 2>/dev/null
        flock -w 10 "$logs/lock" true
    }
    : >"$work/svlogd.want"
    # With the settings that tapcat-svlogd-sink writes, which svlogd takes without a warning.
    sink_run 1
    if [ ! -s "$logs/config" ] || grep -v ' \*\*\* ' "$work/svlogd.stderr" | grep -q .; then
        echo "FAIL: tapcat-svlogd-sink wrote no config, or svlogd or tapcat complained:" >&2
        cat "$work/svlogd.stderr" >&2
        failed=1
    fi
    # Then as an operator would change them, for a rotation at every 1 MiB or so (the least
    # that keeps lines whole: twice svlogd's line length), the files still compressed: started
    # again, it goes on in the same current, and every document is in exactly one file, whole,
    # in the order it came.
    sed -i 's/^s[0-9]*$/s2097152/' "$logs/config"
    sink_run 300
    closed=("$logs"/@*.s)
    whole=1
    for f in "${closed[@]}"; do
        [ "$(gzip -dc "$f" 2>/dev/null | tail -c 1 | od -An -c | tr -d ' ')" = '\n' ] || whole=0
    done
    if [ ! -e "${closed[0]}" ] || [ ${#closed[@]} -lt 3 ] || [ $whole -ne 1 ] ||
        ! cmp -s <(zcat -f "${closed[@]}" "$logs/current") "$work/svlogd.want"; then
        echo "FAIL: through svlogd, $(wc -l <"$work/svlogd.want") documents did not arrive whole," \
            "in order, in ${#closed[@]} compressed files and current:" >&2
        ls -l "$logs" >&2
        cat "$work/svlogd.stderr" >&2
        failed=1
    else
        echo "ok: tapcat-svlogd@.service's command rotated $(wc -l <"$work/svlogd.want") documents" \
            "into ${#closed[@]} compressed files and current, none lost or cut"
    fi
else
    echo "skip: svlogd is not installed (Debian: runit); tapcat-svlogd@.service's command not run"
    skip=1
fi

[ $failed -ne 0 ] && exit 1
[ $skip -ne 0 ] && exit 77
exit 0
