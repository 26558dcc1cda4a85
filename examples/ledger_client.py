#!/usr/bin/env python3
"""A command-line client of the ledger host, as an example of its protocol.

Usage: ledger_client.py FOLDER
       ledger_client.py --help

It starts `ostrel --root FOLDER` (or adopts the host that already serves that folder, also one
started for the folder that the links in FOLDER lead to), reads the
host's token from the folder's state folder, says hello as the client "cli" and sends one JSON
request per line: "core.init_ledger" when FOLDER holds no "main.bean" yet (confirmed, since a "cli"
client writes only with "confirmed": true or the desktop window's approval), then "core.load",
"core.host_status" and "core.accounts". Each response line is printed as the host sent it. The exit
status is 0 when every answer was ok, 1 otherwise; a failure before the answers (no host program,
FOLDER not a folder, no host to reach) is one line on standard error, with exit status 1.

It waits as long as the desktop window does: 5 s for a host it starts to be ready and for the
answer to its hello, 60 s for each other answer; a host that does not answer in time (one that was
stopped, say) is a failure of one line, with exit status 1.

The host program is taken from OSTREL_BIN, else from the build tree beside this script.
"""
import datetime
import json
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time

# The desktop window's limits: a host's start and its answer to a hello, and any other answer.
HELLO_LIMIT_S = 5
ANSWER_LIMIT_S = 60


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


class Failure(Exception):
    """A failure the user can act on, shown as one line."""


def host_binary():
    if os.environ.get("OSTREL_BIN"):
        return os.environ["OSTREL_BIN"]
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, "..", "build", "ostrel", "ostrel"))


def identity_of(folder):
    """The ledger's identity as the host forms it: the path made absolute, "." and ".." resolved
    by their text, links kept."""
    return os.path.normpath(os.path.abspath(folder))


def served(identity):
    """(socket path, token file) of a running host whose ledger has this identity, or None."""
    endpoint = os.path.join(runtime_dir(), "tarnwick-%s.sock" % digest(identity))
    token_file = os.path.join(data_root(), "ledgers", digest(identity), "host.token")
    if os.path.exists(endpoint) and os.path.isfile(token_file):
        return endpoint, token_file
    return None


def ready_line(host):
    """The started host's ready line, "" when it ended without one."""
    deadline = time.monotonic() + HELLO_LIMIT_S
    line = b""
    fd = host.stdout.fileno()
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            host.kill()
            host.wait()
            raise Failure("the host did not get ready within %d s" % HELLO_LIMIT_S)
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        line += chunk
    return line.decode()


def start_or_adopt(folder):
    """Returns (the started process or None, the socket path, the token file, the ledger's
    identity)."""
    binary = host_binary()
    try:
        host = subprocess.Popen([binary, "--root", folder], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as e:
        raise Failure("cannot start the host %s (%s): build it first (scripts/build.sh) or set "
                      "OSTREL_BIN" % (binary, e.strerror or e))
    ready = ready_line(host)
    if ready:
        line = json.loads(ready)
        token_file = os.path.join(data_root(), "ledgers", digest(line["root"]), "host.token")
        return host, line["endpoint"], token_file, line["root"]
    # Without its ready line the host has ended: what it said is all there is to read.
    error = host.stderr.read().decode(errors="replace").strip()
    if host.wait() != 4:
        raise Failure("the host did not start: %s" % (error or "no reason given"))
    # Another host already serves this ledger: talk to that one. It may have been started for the
    # folder by another path: the one given, or the folder that the links in it lead to.
    for identity in dict.fromkeys([identity_of(folder), os.path.realpath(folder)]):
        found = served(identity)
        if found:
            return None, found[0], found[1], identity
    raise Failure("another host serves %s under a path other than %s or %s; connect to that "
                  "one" % (folder, identity_of(folder), os.path.realpath(folder)))


def connect(endpoint):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(HELLO_LIMIT_S)
    s.connect(endpoint)
    # The token is a secret: hand it only to a host of our own user.
    _, uid, _ = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                                  struct.calcsize("3i")))
    if uid != os.getuid():
        s.close()
        raise Failure("%s belongs to another user" % endpoint)
    return s


def prepare_folder(folder):
    if os.path.lexists(folder) and not os.path.isdir(folder):
        raise Failure("%s is not a folder" % folder)
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as e:
        raise Failure("cannot create the folder %s: %s" % (folder, e.strerror or e))


def talk(endpoint, token_file, root):
    """Sends the requests and prints each answer; True when every answer was ok."""
    try:
        with open(token_file) as f:
            token = f.read().strip()
    except OSError as e:
        raise Failure("cannot read the host's token %s: %s" % (token_file, e.strerror or e))

    all_ok = True
    try:
        with connect(endpoint) as s, s.makefile("rwb") as stream:
            def call(request_id, method, params, limit=ANSWER_LIMIT_S):
                nonlocal all_ok
                line = json.dumps({"id": request_id, "method": method, "params": params})
                s.settimeout(limit)
                try:
                    stream.write(line.encode() + b"\n")
                    stream.flush()
                    answer = stream.readline().decode()
                except socket.timeout:
                    raise Failure("the host at %s did not answer \"%s\" within %d s" %
                                  (endpoint, method if method != "execute" else
                                   params["command"], limit))
                if not answer:
                    raise Failure("the host closed the connection")
                print(answer, end="")
                all_ok = all_ok and json.loads(answer).get("ok") is True

            def execute(request_id, command, command_input, confirmed=False):
                call(request_id, "execute",
                     {"command": command, "input": command_input, "confirmed": confirmed})

            call(1, "hello", {"token": token, "client": "cli"}, limit=HELLO_LIMIT_S)
            if not os.path.exists(os.path.join(root, "main.bean")):
                today = datetime.date.today().isoformat()
                execute(2, "core.init_ledger", {"root": root, "day": today}, confirmed=True)
            execute(3, "core.load", {"root": root})
            execute(4, "core.host_status", {})
            execute(5, "core.accounts", None)
    except OSError as e:
        raise Failure("cannot talk to the host at %s: %s" % (endpoint, e.strerror or e))
    return all_ok


def main():
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    # A folder whose name starts with "-" is given as ./-NAME, so no mistyped option makes one.
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        print("usage: ledger_client.py FOLDER (or --help)", file=sys.stderr)
        return 2
    folder = sys.argv[1]
    host = None
    try:
        prepare_folder(folder)
        host, endpoint, token_file, root = start_or_adopt(folder)
        all_ok = talk(endpoint, token_file, root)
    except Failure as failure:
        if host is not None:
            host.kill()
            host.wait()
        sys.exit("ledger_client.py: %s" % failure)

    if host is not None:
        # The host stops by itself a second after its last client left.
        host.wait(timeout=15)
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
