#!/usr/bin/env python3
"""A command-line client of the ledger host, as an example of its protocol.

Usage: ledger_client.py FOLDER

It starts `ostrel --root FOLDER` (or adopts the host that already serves that folder), reads the
host's token from the folder's state folder, says hello as the client "cli" and sends one JSON
request per line: "core.init_ledger" when FOLDER holds no "main.bean" yet (confirmed, since a "cli"
client writes only with "confirmed": true or the desktop window's approval), then "core.load",
"core.host_status" and "core.accounts". Each response line is printed as the host sent it. The exit
status is 0 when every answer was ok.

The host program is taken from OSTREL_BIN, else from the build tree beside this script.
"""
import datetime
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile


def data_root():
    """The folder under which the host keeps each ledger's state, by the host's own rules."""
    env = os.environ
    if env.get("TARNWICK_HOME"):
        return env["TARNWICK_HOME"]
    for name in ("LOCALAPPDATA", "APPDATA"):
        if name in env:
            return os.path.join(env[name], "tarnwick")
    if env.get("XDG_DATA_HOME"):
        return os.path.join(env["XDG_DATA_HOME"], "tarnwick")
    if env.get("HOME"):
        return os.path.join(env["HOME"], ".local", "share", "tarnwick")
    return os.path.join(tempfile.gettempdir(), "tarnwick")


def runtime_dir():
    """The folder that holds the hosts' sockets."""
    xdg = os.environ.get("XDG_RUNTIME_DIR")
    if xdg and os.path.isdir(xdg):
        return xdg
    return tempfile.gettempdir()


def digest(identity):
    """FNV-1a 64 of the ledger's identity (its absolute, normalised path), as 16 hex digits."""
    h = 0xCBF29CE484222325
    for byte in identity.encode("utf-8", "surrogateescape"):
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def host_binary():
    if os.environ.get("OSTREL_BIN"):
        return os.environ["OSTREL_BIN"]
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(here, "..", "build", "ostrel", "ostrel")


def start_or_adopt(folder):
    """Returns (the started process or None, the socket path, the ledger's identity)."""
    host = subprocess.Popen([host_binary(), "--root", folder], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ready = host.stdout.readline()
    if ready:
        line = json.loads(ready)
        return host, line["endpoint"], line["root"]
    error = host.stderr.read().strip()
    if host.wait() == 4:
        # Another host already serves this ledger: talk to that one.
        identity = os.path.normpath(os.path.abspath(folder))
        return None, os.path.join(runtime_dir(), "tarnwick-%s.sock" % digest(identity)), identity
    sys.exit("the host did not start: %s" % error)


def connect(endpoint):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(endpoint)
    # The token is a secret: hand it only to a host of our own user.
    _, uid, _ = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                                  struct.calcsize("3i")))
    if uid != os.getuid():
        sys.exit("%s belongs to another user" % endpoint)
    return s


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: ledger_client.py FOLDER")
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    host, endpoint, root = start_or_adopt(folder)
    token_file = os.path.join(data_root(), "ledgers", digest(root), "host.token")
    with open(token_file) as f:
        token = f.read().strip()

    all_ok = True
    with connect(endpoint) as s, s.makefile("rwb") as stream:
        def call(request_id, method, params):
            nonlocal all_ok
            line = json.dumps({"id": request_id, "method": method, "params": params})
            stream.write(line.encode() + b"\n")
            stream.flush()
            answer = stream.readline().decode()
            print(answer, end="")
            all_ok = all_ok and json.loads(answer).get("ok") is True

        def execute(request_id, command, command_input, confirmed=False):
            call(request_id, "execute",
                 {"command": command, "input": command_input, "confirmed": confirmed})

        call(1, "hello", {"token": token, "client": "cli"})
        if not os.path.exists(os.path.join(root, "main.bean")):
            today = datetime.date.today().isoformat()
            execute(2, "core.init_ledger", {"root": root, "day": today}, confirmed=True)
        execute(3, "core.load", {"root": root})
        execute(4, "core.host_status", {})
        execute(5, "core.accounts", None)

    if host is not None:
        # The host stops by itself a second after its last client left.
        host.wait(timeout=15)
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
