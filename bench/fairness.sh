#!/usr/bin/env bash
# Honest senders at the descriptor limit: `tapcat -L -l` under a lowered descriptor limit, 10
# honest senders from 127.0.0.1 sending 2 frames a second each, beside attackers from up to 50
# other loopback addresses (127.0.0.2 and on) that hold every descriptor and write empty frames
# (`00 00`) every 100 ms, or once a second, holding their connections or connecting again and
# again. Per case: the honest documents per second with the attack and without it (the same sink
# and senders, the same run), their ratio, how often the sink closed an honest connection, and
# the honest frames lost: sent on a connection, their send acknowledged by the system, and never
# written by the sink. An honest sender whose connection ends connects again, as a server does.
#
#   bench/fairness.sh                  the whole table (some 5 minutes)
#   TAPCAT=/path/to/tapcat   the binary measured (default $BUILD/tapcat)
#   BUILD=dir                default build/release
#   SECONDS_EACH=n           how long the honest senders send in each case (default 20)
#   LIMITS="256 4096"        the descriptor limits
#   ATTACKERS=n              attacking connections at a limit of L: n, or (default) L * 1.1 + 100
#
# Needs `cmake --build --preset release --target tapcat` and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C TZ=UTC
build=${BUILD:-build/release}
tapcat=${TAPCAT:-$build/tapcat}
each=${SECONDS_EACH:-20}
limits=${LIMITS:-256 4096}
# shellcheck source=bench/lib.sh
. bench/lib.sh
requireTools "$tapcat"
command -v python3 > /dev/null || { echo "${0##*/}: python3 is needed" >&2; exit 1; }
begin fairness

cat > "$work/fair.py" <<'PY'
# One case: prints "rate closes sent arrived lost refusedLines lostLines".
import os, resource, selectors, socket, subprocess, sys, threading, time

tapcat, nofile, attackers, sources, every, churn, seconds, errpath = sys.argv[1:9]
nofile, attackers, sources = int(nofile), int(attackers), int(sources)
every, churn, seconds = float(every), int(churn), float(seconds)
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

err = open(errpath, "wb")
sink = subprocess.Popen(["prlimit", "--nofile=%d:%d" % (nofile, nofile), tapcat, "-L", "-l",
                         "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
port = None
def readErr():
    global port
    for line in sink.stderr:
        err.write(line)
        if port is None and b"*** Listening on" in line:
            pass
threading.Thread(target=readErr, daemon=True).start()
# The port, from the sink's sockets.
deadline = time.time() + 10
while port is None and time.time() < deadline:
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % sink.pid):
            link = os.readlink("/proc/%d/fd/%s" % (sink.pid, fd))
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        pass
    for line in open("/proc/net/tcp").read().splitlines()[1:]:
        f = line.split()
        if f[3] == "0A" and f[9] in inodes:
            port = int(f[1].split(":")[1], 16)
    time.sleep(0.02)

arrived = {}
def readOut():
    key = b'"requestorId":"'
    for line in sink.stdout:
        at = line.find(key)
        if at >= 0:
            ident = line[at + len(key):at + len(key) + 11]
            arrived[ident] = arrived.get(ident, 0) + 1
threading.Thread(target=readOut, daemon=True).start()

def connect(host):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.bind(("127.0.0.%d" % host, 0))
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return s

# The attack: its connections, opened before the honest senders come, each writing 00 00.
stop = threading.Event()
def attack():
    conns = [connect(2 + i % sources) for i in range(attackers)]
    opened = attackers
    nxt = 0
    while not stop.is_set():
        tick = time.time()
        for s in conns:
            try:
                s.send(b"\0\0")
            except OSError:
                pass
        for _ in range(int(churn * every)):
            conns[nxt % len(conns)].close()
            conns[nxt % len(conns)] = connect(2 + opened % sources)
            opened += 1
            nxt += 1
        stop.wait(max(0.0, every - (time.time() - tick)))
    for s in conns:
        s.close()
if attackers > 0:
    threading.Thread(target=attack, daemon=True).start()
    time.sleep(3)

def frame(sender, seq):
    ident = b"s%03dq%06d" % (sender, seq)
    payload = b"\x08\x01\x7a" + bytes([len(ident)]) + ident
    return len(payload).to_bytes(2, "big") + payload

# The honest senders: 2 frames a second each, in turn; one that finds its connection ended
# connects again and goes on with its next frame.
senders, perSecond = 10, 2
conns = []
for i in range(senders):
    s = socket.create_connection(("127.0.0.1", port), source_address=("127.0.0.1", 0))
    conns.append(s)
sent, closes = [], 0
start = time.time()
seq = 0
while time.time() - start < seconds:
    for i in range(senders):
        s = conns[i]
        s.setblocking(False)
        try:
            ended = s.recv(1, socket.MSG_PEEK) == b""
        except BlockingIOError:
            ended = False
        except OSError:
            ended = True
        s.setblocking(True)
        if ended:
            closes += 1
            s.close()
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5,
                                             source_address=("127.0.0.1", 0))
            except OSError:
                continue
            conns[i] = s
        try:
            s.settimeout(5)
            s.sendall(frame(i, seq))
            sent.append(b"s%03dq%06d" % (i, seq))
        except OSError:
            pass
    seq += 1
    time.sleep(max(0.0, start + seq / perSecond - time.time()))
span = time.time() - start
time.sleep(3)
stop.set()
for s in conns:
    s.close()
sink.terminate()
sink.wait(timeout=30)
time.sleep(0.5)
got = sum(1 for k in sent if arrived.get(k, 0) > 0)
err.flush()
log = open(errpath, "rb").read()
lostLines = log.count(b"the frame it was sending is lost")
print("%.2f %d %d %d %d %d" % (got / span, closes, len(sent), got, len(sent) - got, lostLines))
PY

echo "tapcat $("$tapcat" -h 2>&1 | head -1 | cut -c1-40 || true)"
echo "10 honest senders from 127.0.0.1 at 2 frames/s for ${each}s; attackers from 50 sources"
echo
echo "| descriptors | attackers | attack writes 00 00 | churning | honest docs/s | without attack | ratio | honest closes | honest frames lost | frame-lost lines |"
echo "| ---: | ---: | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |"
for limit in $limits; do
    n=${ATTACKERS:-$((limit * 11 / 10 + 100))}
    read -r base _ _ _ _ _ < <(python3 "$work/fair.py" "$tapcat" "$limit" 0 50 0.1 0 "$each" "$work/base.err")
    for every in 0.1 1; do
        for churn in 0 20; do
            read -r rate closes sent got lost lines < <(python3 "$work/fair.py" "$tapcat" "$limit" "$n" 50 "$every" "$churn" "$each" "$work/case.err")
            churning="no"
            [ "$churn" = 0 ] || churning="$churn reconnects/s"
            awk -v l="$limit" -v n="$n" -v e="$every" -v c="$churning" -v r="$rate" -v b="$base" \
                -v k="$closes" -v x="$lost" -v s="$sent" -v li="$lines" 'BEGIN {
                    printf "| %d | %d | every %s s | %s | %.2f | %.2f | %.0f%% | %d | %d of %d | %d |\n",
                        l, n, e, c, r, b, r * 100 / b, k, x, s, li }'
        done
    done
done
