#!/usr/bin/env python3
"""A host's resident memory over a long run, measured on the real ostrel.

A host loads LEDGER_FOLDER (a copy of it, so the ledger given is never written) for a "cli"
client, which then sends ordinary requests one after another for SECONDS: the accounts, a
balance, an account's entries since a date, the host's status, and every 30 s a confirmed
"core.add_entry" (1.00 CNY out of "Assets:Cash", which the generated ledgers have). Prints the host's threads and RSS (from /proc) after the load and every 60 s.

Usage: bench/host_memory_soak.py OSTREL LEDGER_FOLDER [SECONDS]   (default 600)
"""

import os
import random
import shutil
import sys
import tempfile
import time

from host_waits import Host


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    ostrel, source = sys.argv[1], sys.argv[2]
    duration = float(sys.argv[3]) if len(sys.argv) == 4 else 600.0
    base = tempfile.mkdtemp(prefix="soak-ledger-")
    root = os.path.join(base, "ledger")
    shutil.copytree(source, root, symlinks=True)
    host = Host(ostrel, root)
    try:
        cli = host.connect("cli")
        rid = [1]

        def execute(command, command_input, confirmed=False):
            rid[0] += 1
            answer = cli.call(rid[0], "execute", {"command": command, "input": command_input,
                                                  "confirmed": confirmed}, timeout=600)
            if not answer or not answer.get("ok"):
                sys.exit("%s failed: %s" % (command, str(answer)[:300]))
            return answer["data"]

        started = time.time()
        execute("core.load", {"root": root})
        print("load %.1f s; after the load: %s" % (time.time() - started, host.status()),
              flush=True)
        accounts = [a["account"] for a in execute("core.accounts", None)]
        rng = random.Random(5)
        start = time.time()
        next_print, next_write = start + 60, start + 30
        requests = writes = 0
        while time.time() - start < duration:
            account = rng.choice(accounts)
            kind = rng.randrange(4)
            if kind == 0:
                execute("core.accounts", None)
            elif kind == 1:
                execute("core.balance", {"account": account, "asOf": "2022-06-30",
                                         "currency": rng.choice(["CNY", "USD"])})
            elif kind == 2:
                execute("core.entries", {"account": account, "since": "2022-12-01"})
            else:
                execute("core.host_status", {})
            requests += 1
            if time.time() >= next_write:
                execute("core.add_entry", {"account": "Assets:Cash", "description": "soak %d" % writes,
                                           "amount": {"value": "-1.00", "currency": "CNY"},
                                           "date": "2022-12-31", "tags": []}, confirmed=True)
                writes += 1
                next_write += 30
            if time.time() >= next_print:
                print("%4.0f s: %d requests, %d writes; %s" %
                      (time.time() - start, requests, writes, host.status()), flush=True)
                next_print += 60
        print("after %.0f s (%d requests, %d writes): %s" %
              (time.time() - start, requests, writes, host.status()), flush=True)
        cli.close()
    finally:
        host.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
