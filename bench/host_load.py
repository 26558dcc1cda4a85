#!/usr/bin/env python3
"""How long the real ostrel takes to answer "core.load" of a ledger over its socket.

Each OSTREL given is started on LEDGER_FOLDER (as it is: a load writes nothing) for ROUNDS rounds,
the programs taking turns, and a "cli" client sends LOADS loads one after another in each round.
Prints, for each program, the median time to the first byte of the answer and to its whole line,
and the median of the host's resident memory after its last load of a round. Several programs
are meant for comparing builds on a machine whose speed varies from minute to minute.

Usage: bench/host_load.py LEDGER_FOLDER OSTREL [OSTREL...]   (ROUNDS=3, LOADS=6 in the environment)
"""

import os
import statistics
import sys
import time

from host_waits import Host


def load_once(cli, rid, root):
    """Sends one load and reads its answer line; the seconds to its first byte and to its end."""
    started = time.time()
    cli.send({"id": rid, "method": "execute",
              "params": {"command": "core.load", "input": {"root": root}, "confirmed": False}})
    cli.s.settimeout(600)
    first = None
    line = bytearray()
    while not line.endswith(b"\n"):
        chunk = cli.s.recv(1 << 22)
        if not chunk:
            sys.exit("the host closed the connection during a load")
        if first is None:
            first = time.time()
        line += chunk
    if b'"ok":true' not in line[:64]:
        sys.exit("core.load failed: %s" % line[:300].decode(errors="replace"))
    return first - started, time.time() - started


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    root = os.path.abspath(sys.argv[1])
    programs = sys.argv[2:]
    rounds = int(os.environ.get("ROUNDS", "3"))
    loads = int(os.environ.get("LOADS", "6"))
    figures = {p: ([], [], []) for p in programs}
    for _ in range(rounds):
        for program in programs:
            host = Host(program, root)
            try:
                cli = host.connect("cli")
                for i in range(loads):
                    first, whole = load_once(cli, i + 2, root)
                    figures[program][0].append(first * 1000)
                    figures[program][1].append(whole * 1000)
                status = host.status()  # "threads N, RSS M kB (in huge pages K kB)"
                figures[program][2].append(int(status.split("RSS ")[1].split()[0]))
                cli.close()
            finally:
                host.stop()
    for program in programs:
        first, whole, rss = figures[program]
        print("%s: first byte %.1f ms, whole answer %.1f ms (medians of %d loads), "
              "RSS after %d kB" % (program, statistics.median(first), statistics.median(whole),
                                   len(first), statistics.median(rss)))


if __name__ == "__main__":
    main()
