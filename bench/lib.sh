# shellcheck shell=bash
# Shared by the benchmark scripts that start a sink and its senders (bench/sink.sh,
# bench/attack.sh): sourced, after the script has gone to the top of the tree.
#
# Every process a script starts is added to `pids` (`cmd & pids+=("$!")`) until stop() ends it;
# only these are ever signalled, and only while they are still this shell's children (a pid that
# ended may have been reused). A script runs a round's processes in this shell, not in a
# subshell, so that they stay its children.

# The builds a script measures, in `builds`, and their names in the table, in `names`: the
# tapcat at hand, and the one OTHER names, if any, beside it in the same run.
measuredBuilds() { # <tapcat>
    builds=("$1")
    names=("tapcat")
    if [ -n "${OTHER:-}" ]; then
        builds+=("$OTHER")
        names+=("other")
    fi
}

# Exits with a word to build them when a tool the script needs is missing.
requireTools() { # <path>...
    local tool
    for tool in "$@"; do
        [ -x "$tool" ] || { echo "${0##*/}: $tool is missing: build it first" >&2; exit 1; }
    done
}

# Makes the script's scratch directory $work (/tmp/tapcat-<name>.XXXXXX), which goes at exit
# with every process still running, and the fifo that nap() reads.
begin() { # <name>
    work=$(mktemp -d "/tmp/tapcat-$1.XXXXXX")
    pids=()
    trap cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    mkfifo "$work/nap"
    exec {napfd}<>"$work/nap"
}

ours() { [ "$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f2)" = "$$" ]; }
signal() { if ours "$2"; then kill "-$1" "$2" 2>/dev/null || true; fi; }

# SIGTERM to the children of one of our processes: /usr/bin/time does not pass it on to the
# program it runs.
signalChildren() { # <pid>
    local child
    for child in $(pgrep -P "$1" 2>/dev/null); do kill -TERM "$child" 2>/dev/null || true; done
}

cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        signalChildren "$pid"
        signal TERM "$pid"
    done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    [ -z "${napfd:-}" ] || exec {napfd}>&-
    rm -rf "$work"
}

# A pause without starting a process (an external sleep many times a second would add its own
# load to the figures): a read that times out on a fifo nobody writes to.
nap() { read -r -t "$1" -u "$napfd" _ || true; }

waitFor() { # <seconds> <pid>: false if it is still running then
    local end=$((SECONDS + $1))
    while kill -0 "$2" 2>/dev/null; do
        [ "$SECONDS" -lt "$end" ] || return 1
        nap 0.02
    done
}

stop() { # <pid>: ends one of our processes (and what /usr/bin/time runs for it) and forgets it
    if ours "$1"; then signalChildren "$1"; fi
    signal TERM "$1"
    waitFor 10 "$1" || signal KILL "$1"
    wait "$1" 2>/dev/null || true
    local keep=() pid
    for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || keep+=("$pid"); done
    pids=("${keep[@]}")
}

# The port that process $1 listens on, from its socket inodes and the kernel's TCP tables.
listeningPort() {
    local link inodes=" "
    for link in /proc/"$1"/fd/*; do
        link=$(readlink "$link" 2>/dev/null) || continue
        [[ $link == socket:\[*\] ]] && inodes+="${link:8:-1} "
    done
    local hex
    hex=$(awk -v list="$inodes" '$4 == "0A" && index(list, " " $10 " ") { split($2, a, ":"); print a[2]; exit }' \
        /proc/net/tcp /proc/net/tcp6 2>/dev/null)
    [ -n "$hex" ] && echo $((16#$hex))
}

# Sets `port` to the port that sink $1 listens on, once it does; "" if it ended first or does not
# within 10 s.
awaitPort() { # <pid>
    port=""
    local end=$((SECONDS + 10))
    while [ -z "$port" ] && [ "$SECONDS" -lt "$end" ] && kill -0 "$1" 2>/dev/null; do
        port=$(listeningPort "$1") || nap 0.02
    done
}

field() { # <key> <file>: the value after key in a "key value ..." line, such as the counter's
    awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) { print $(i + 1); exit } }' "$2" \
        2>/dev/null || true
}

# Sets `seen` and `last` (documents counted, the time of the last) from the counter's report in
# $work/counted, and `sendStart` (the first send) from the load generator's in $work/sent: a sink
# round's rate is seen / (last - sendStart).
# shellcheck disable=SC2034 # they are the caller's locals
readReports() {
    seen=$(field documents "$work/counted")
    last=$(field last "$work/counted")
    sendStart=$(field send_start "$work/sent")
}

# Signals that only take note, for a script that naps often: bash (5.2) can crash when a trap
# exits while `read -t` is waiting (nap()), since the read's timer is still armed through the
# EXIT trap. Noted here, the signal ends the script at the next checkSignals(), outside any read;
# a nap or a wait it interrupts returns at once.
deferSignals() {
    interrupted=""
    trap 'interrupted=130' INT
    trap 'interrupted=143' TERM
}
checkSignals() { [ -z "${interrupted:-}" ] || exit "$interrupted"; }
