#!/usr/bin/env python3
"""Bounded load on the listener over loopback (not a test: it asserts no timing).

Opens CONNECTIONS concurrent connections to `tapcat -l 127.0.0.1:PORT -b`, each sending FRAMES
frames in random-sized writes; some connections drop in the middle of their last frame. Then
checks that every complete frame arrived exactly once and whole, in its connection's order, and
reports frames per second, peak memory and peak thread count of tapcat.

    bench/stress_listener.py [tapcat-binary] [connections] [frames]
"""
import asyncio
import os
import random
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import time

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/release/tapcat"
CONNECTIONS = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
FRAMES = int(sys.argv[3]) if len(sys.argv) > 3 else 300
DROP_SHARE = 0.1
DEADLINE = 300  # seconds for the whole run


def payload(conn, seq, rng):
    body = struct.pack(">II", conn, seq)
    return body + bytes([conn % 251]) * rng.randint(0, 600)


def frame(p):
    return struct.pack(">H", len(p)) + p


async def client(port, conn, expected, expected_bytes):
    rng = random.Random(conn)
    frames = [frame(payload(conn, seq, rng)) for seq in range(FRAMES)]
    data = b"".join(frames)
    expected[conn] = FRAMES
    expected_bytes[conn] = len(data)
    drop = rng.random() < DROP_SHARE
    if drop:
        # The last frame is cut short: everything before it must arrive, it must not.
        data = data[: len(data) - rng.randint(1, 3)]
        expected[conn] = FRAMES - 1
        expected_bytes[conn] -= len(frames[-1])
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    pos = 0
    while pos < len(data):
        n = rng.randint(1, 4000)
        writer.write(data[pos : pos + n])
        pos += n
        await writer.drain()
        if rng.random() < 0.05:
            await asyncio.sleep(0)
    writer.close()
    await writer.wait_closed()


def sample(pid, peak):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    peak["threads"] = max(peak["threads"], int(line.split()[1]))
                if line.startswith("VmHWM:"):
                    peak["rss_kb"] = max(peak["rss_kb"], int(line.split()[1]))
    except FileNotFoundError:
        pass


async def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    out = tempfile.TemporaryFile()
    proc = subprocess.Popen([BINARY, "-l", f"127.0.0.1:{port}", "-b"], stdout=out,
                            stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            break
        except OSError:
            time.sleep(0.05)
    peak = {"threads": 0, "rss_kb": 0}
    expected = {}
    expected_bytes = {}
    start = time.monotonic()
    tasks = [asyncio.create_task(client(port, c, expected, expected_bytes))
             for c in range(CONNECTIONS)]
    pending = set(tasks)
    while pending:
        done, pending = await asyncio.wait(pending, timeout=0.2)
        sample(proc.pid, peak)
        if time.monotonic() - start > DEADLINE:
            print("deadline passed", file=sys.stderr)
            break
    want = sum(expected.values())
    want_bytes = sum(expected_bytes.values())
    sent = time.monotonic() - start
    # Wait until the output holds every complete frame, or stops growing for a while.
    last_size, last_change = -1, time.monotonic()
    while time.monotonic() - start < DEADLINE:
        sample(proc.pid, peak)
        size = os.fstat(out.fileno()).st_size
        if size >= want_bytes:
            break
        if size != last_size:
            last_size, last_change = size, time.monotonic()
        elif time.monotonic() - last_change > 5:
            break
        time.sleep(0.05)
    elapsed = time.monotonic() - start
    proc.terminate()
    proc.wait()

    out.seek(0)
    data = out.read()
    seen = {}
    pos = 0
    errors = 0
    frames = 0
    while pos < len(data):
        n = struct.unpack(">H", data[pos : pos + 2])[0]
        p = data[pos + 2 : pos + 2 + n]
        pos += 2 + n
        frames += 1
        conn, seq = struct.unpack(">II", p[:8])
        rng_ok = all(b == conn % 251 for b in p[8:])
        if not rng_ok or seen.get(conn, -1) != seq - 1:
            errors += 1
            if errors <= 5:
                print(f"frame at {pos - 2 - n}: connection {conn} sequence {seq} after "
                      f"{seen.get(conn, -1)}, payload intact: {rng_ok}", file=sys.stderr)
        seen[conn] = seq
    missing = sum(expected[c] - (seen.get(c, -1) + 1) for c in expected)
    print(f"connections {CONNECTIONS}, frames expected {want}, received {frames}, "
          f"missing {missing}, out of order or damaged {errors}")
    print(f"clients done after {sent:.1f} s; {frames / elapsed:.0f} frames/s over {elapsed:.1f} s; tapcat peak RSS "
          f"{peak['rss_kb'] / 1024:.1f} MB, peak threads {peak['threads']}")
    return 0 if (missing == 0 and errors == 0 and frames == want) else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
