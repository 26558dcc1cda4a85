#!/usr/bin/env python3
"""Two figures of a host that waits for its user interface, measured on the real ostrel.

waits:  N outside clients ("cli") each send an unconfirmed "core.add_entry" while an interface is
        attached and never answers; prints the host's threads and resident memory (from /proc,
        with the part in huge pages) before, while all N wait, after the waits have run out (20 s)
        and after the clients left.
leave:  an interface with a parser plugin leaves while "core.load" of LEDGER waits for that
        parser; prints how long a newcomer then waits for its "hello" answer and for the parser
        status, and how long the load still ran: the time the host could not serve anyone.

Usage: bench/host_waits.py OSTREL waits [N]
       bench/host_waits.py OSTREL leave LEDGER_FOLDER
Runs in a private TARNWICK_HOME and runtime folder; LEDGER_FOLDER is used as it is (its
".ledger/parser.json" is written and removed again).
"""

import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def fnv1a64(text):
    h = 0xCBF29CE484222325
    for b in text.encode("utf-8"):
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


class Conn:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        deadline = time.time() + 10
        while True:
            try:
                self.s.connect(path)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.01)
        self.buf = bytearray()

    def send(self, value):
        self.s.sendall((json.dumps(value) + "\n").encode())

    def line(self, timeout=60):
        self.s.settimeout(timeout)
        end = self.buf.find(b"\n")
        while end < 0:
            chunk = self.s.recv(1 << 20)
            if not chunk:
                return None
            found = chunk.find(b"\n")
            if found >= 0:
                end = len(self.buf) + found
            self.buf += chunk
        line = bytes(self.buf[:end])
        del self.buf[:end + 1]
        return json.loads(line)

    def answer(self, timeout=60):
        while True:
            v = self.line(timeout)
            if v is None or "event" not in v:
                return v

    def call(self, rid, method, params, timeout=60):
        self.send({"id": rid, "method": method, "params": params})
        return self.answer(timeout)

    def close(self):
        self.s.close()


class Host:
    def __init__(self, ostrel, root):
        self.home = tempfile.mkdtemp(prefix="waits-home-")
        self.run = tempfile.mkdtemp(prefix="waits-run-")
        env = dict(os.environ, TARNWICK_HOME=self.home, XDG_RUNTIME_DIR=self.run)
        self.proc = subprocess.Popen([ostrel, "--root", root], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        ready = json.loads(self.proc.stdout.readline())
        self.socket = ready["endpoint"]
        digest = fnv1a64(ready["root"])
        with open(os.path.join(self.home, "ledgers", digest, "host.token")) as f:
            self.token = f.read().strip()

    def connect(self, client):
        c = Conn(self.socket)
        answer = c.call(1, "hello", {"token": self.token, "client": client})
        assert answer["ok"], answer
        return c

    def status(self):
        out = {}
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("Threads", "VmRSS"):
                    out[key] = value.strip()
        huge = "?"
        try:
            with open("/proc/%d/smaps_rollup" % self.proc.pid) as f:
                for line in f:
                    if line.startswith("AnonHugePages:"):
                        huge = line.split(":", 1)[1].strip()
        except OSError:
            pass
        return "threads %s, RSS %s (in huge pages %s)" % (out.get("Threads"), out.get("VmRSS"),
                                                          huge)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.run, ignore_errors=True)


def waits(ostrel, n):
    root = tempfile.mkdtemp(prefix="waits-ledger-")
    host = Host(ostrel, root)
    try:
        ui = host.connect("ui")
        for rid, (command, command_input) in enumerate([
                ("core.init_ledger", {"root": root, "day": "2024-01-01"}),
                ("core.load", {"root": root}),
                ("core.create_account", {"account": "Assets:Bank", "currencies": ["CNY"],
                                         "day": "2024-01-01", "metadata": {}}),
                ("core.create_account", {"account": "Expenses:Food", "currencies": ["CNY"],
                                         "day": "2024-01-01", "metadata": {}})], start=2):
            assert ui.call(rid, "execute", {"command": command, "input": command_input})["ok"]
        events = host.connect("ui")
        assert events.call(2, "subscribe", None)["ok"]
        time.sleep(3)  # idle workers of the set-up gone
        print("before:            ", host.status())
        entry = {"account": "Expenses:Food", "description": "Lunch", "date": "2024-01-05",
                 "amount": {"value": "1.00", "currency": "CNY"}, "counterAccount": "Assets:Bank",
                 "tags": []}
        crowd = []
        t0 = time.time()
        for i in range(n):
            c = host.connect("cli")
            c.send({"id": 2, "method": "execute",
                    "params": {"command": "core.add_entry", "input": entry}})
            crowd.append(c)
        asked = 0
        while asked < n:
            v = events.line()
            asked += v is not None and v.get("event") == "approval.request"
        print("all %d asked after %.1f s" % (n, time.time() - t0))
        print("%d waiting:       " % n, host.status())
        time.sleep(3)
        print("%d waiting, +3 s: " % n, host.status())
        refused = 0
        for c in crowd:
            v = c.answer(timeout=40)
            refused += v is not None and v["error"]["code"] == "confirmation_required"
        print("waits ran out after %.1f s, %d refused" % (time.time() - t0, refused))
        print("waits ended:       ", host.status())
        time.sleep(3)
        print("waits ended, +3 s: ", host.status())
        for c in crowd:
            c.close()
        for pause in (3, 7, 20):
            time.sleep(pause)
            print("clients gone, +%d s:" % {3: 3, 7: 10, 20: 30}[pause], host.status())
    finally:
        host.stop()
        shutil.rmtree(root, ignore_errors=True)


def leave(ostrel, root):
    config = os.path.join(root, ".ledger", "parser.json")
    host = Host(ostrel, root)
    try:
        ui = host.connect("ui")
        events = host.connect("ui")
        assert events.call(2, "subscribe", None)["ok"]
        provider = {"id": "plugin.pp.read", "version": "1.0", "apiVersion": 1}
        assert ui.call(3, "parser.register", {"pluginId": "pp", "provider": provider})["ok"]
        enabled = ui.call(4, "parser.enable", {"providerId": "plugin.pp.read"})
        assert enabled["data"]["active"] == "plugin.pp.read", enabled
        probe = host.connect("ui")
        loader = host.connect("ui")
        t0 = time.time()
        loader.send({"id": 5, "method": "execute",
                     "params": {"command": "core.load", "input": {"root": root}}})
        while True:
            v = events.line(timeout=300)
            if v is not None and v.get("event") == "parser.invoke":
                break
        print("the load asked the parser after %.2f s" % (time.time() - t0))
        before = time.time()
        host.connect("cli").close()
        print("a newcomer's hello while the load waits for the parser: %.3f s"
              % (time.time() - before))
        left = time.time()
        events.close()
        newcomer = host.connect("cli")
        hello = time.time() - left
        while probe.call(6, "parser.status", None)["data"]["active"] is not None:
            pass
        status = time.time() - left
        loaded = loader.answer(timeout=300)
        done = time.time() - left
        print("interface left; a newcomer's hello answered after %.3f s, the parser off after "
              "%.3f s; the load (ok: %s) ended %.3f s after the interface left"
              % (hello, status, loaded["ok"], done))
    finally:
        host.stop()
        if os.path.exists(config):
            os.remove(config)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if sys.argv[2] == "waits":
        waits(sys.argv[1], int(sys.argv[3]) if len(sys.argv) > 3 else 3000)
    elif sys.argv[2] == "leave" and len(sys.argv) > 3:
        leave(sys.argv[1], os.path.abspath(sys.argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
