#!/usr/bin/env python3
# Runs a command with its standard output pipe grown first: growpipe.py <bytes> <command> [args...].
# cat writing into a default 64 KiB pipe blocks on every write, which makes a floor no writer
# with a larger pipe is held to; grown alike, the floor and tapcat move the same bytes through the
# same pipe. A stdout that is not a pipe, or a pipe that may not grow, is left as it is.
import fcntl
import os
import sys

F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)

size = int(sys.argv[1])
try:
    fcntl.fcntl(1, F_SETPIPE_SZ, size)
except OSError:
    pass
os.execvp(sys.argv[2], sys.argv[2:])
