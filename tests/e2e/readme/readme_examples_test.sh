#!/usr/bin/env bash
# Runs the README's client examples as a newcomer would type them, each in its own fresh state:
# the host example (examples/ledger_client.py) started late, with a host already running, beside
# another ledger's host and a killed host's leftovers, with TMPDIR but no XDG_RUNTIME_DIR, through
# a link to a folder whose host runs, and its failures (no host program, a file as the folder, a
# stopped host); its --help; the protocol's hello and execute examples with their scope; and the
# bus-run example block, copied out of the README, with bus-run's exit status.
# Usage: readme_examples_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
host_pids=()
cleanup() {
  # A stopped host takes the signal once it goes on.
  for pid in "${host_pids[@]}"; do kill "$pid" 2>/dev/null && kill -CONT "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

export OSTREL_BIN="$build/ostrel/ostrel"
export TARNWICK_HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR"

# The README's command line of the host example, with its folder.
line=$(grep -E '^    python3 examples/ledger_client\.py ' "$src/README.md" | head -n 1)
[ -n "$line" ] || fail "README shows no ledger_client.py command"
readme_folder=${line##* }

client() {  # FOLDER -> the answers; fails unless every answer is ok
  (cd "$src" && python3 examples/ledger_client.py "$1") >"$work/out" 2>&1 ||
    { cat "$work/out" >&2; fail "client on $1"; }
  grep -q '"ok":false' "$work/out" && { cat "$work/out" >&2; fail "an answer on $1 is not ok"; }
  grep -q '"ledgerLoaded":true' "$work/out" || { cat "$work/out" >&2; fail "no loaded ledger on $1"; }
}

# 1. A new folder, then the same folder again (the first host has stopped by then).
books="$work${readme_folder}"
client "$books"
[ -f "$books/main.bean" ] || fail "the example made no ledger"
client "$books"

# 2. A host already serves the folder, started by hand well before the client.
"$OSTREL_BIN" --root "$books" >"$work/ready" &
first_host=$!
host_pids+=($first_host)
for _ in $(seq 50); do [ -s "$work/ready" ] && break; sleep 0.1; done
client "$books/"
grep -q "\"pid\":$(grep -o '"pid":[0-9]*' "$work/ready" | cut -d: -f2)," "$work/out" ||
  fail "the client did not use the running host"

# 3. Another ledger's host runs, and a killed host left its token and socket behind.
other="$work/other"
"$OSTREL_BIN" --root "$other" >"$work/ready-other" &
host_pids+=($!)
killed="$work/killed"
"$OSTREL_BIN" --root "$killed" >"$work/ready-killed" &
kill_pid=$!
for _ in $(seq 50); do [ -s "$work/ready-other" ] && [ -s "$work/ready-killed" ] && break; sleep 0.1; done
kill -9 "$kill_pid"
wait "$kill_pid" 2>/dev/null || true
client "$work/third"
client "$killed"

# 4. No runtime folder named: the socket goes to TMPDIR.
mkdir -p "$work/tmp"
(unset XDG_RUNTIME_DIR; export TMPDIR="$work/tmp"; client "$work/fourth")

# 5. The folder given through a link while a host serves it by its real path: that host answers.
ln -s "$books" "$work/books-link"
# The host of step 2 stops a second after its last client left.
for _ in $(seq 100); do kill -0 "$first_host" 2>/dev/null || break; sleep 0.1; done
"$OSTREL_BIN" --root "$books" >"$work/ready-real" &
host_pids+=($!)
for _ in $(seq 50); do [ -s "$work/ready-real" ] && break; sleep 0.1; done
client "$work/books-link"
grep -q "\"pid\":$(grep -o '"pid":[0-9]*' "$work/ready-real" | cut -d: -f2)," "$work/out" ||
  fail "the client did not use the host of the real path"

# 6. Failures the user can act on: one line each, no traceback, a non-zero status.
client_fails() {  # WHAT FOLDER [ENV...] -> fails unless the client says one line and exits non-zero
  local what=$1 folder=$2
  shift 2
  if (cd "$src" && env "$@" python3 examples/ledger_client.py "$folder") >"$work/out" 2>&1; then
    fail "the client succeeded with $what"
  fi
  [ "$(wc -l <"$work/out")" = 1 ] && grep -q '^ledger_client.py: ' "$work/out" ||
    { cat "$work/out" >&2; fail "the client did not say in one line what was wrong with $what"; }
}
client_fails "no host program" "$work/fifth" OSTREL_BIN="$work/no-build/ostrel"
grep -q "no-build/ostrel" "$work/out" || { cat "$work/out" >&2; fail "the missing program is not named"; }
printf 'not a folder\n' >"$work/a-file"
client_fails "a file as the folder" "$work/a-file"
grep -q "a-file is not a folder" "$work/out" || { cat "$work/out" >&2; fail "the file is not named"; }

# A stopped host is adopted (a second one cannot start for its folder) and never answers: the
# client gives up after the window's 5 s for a hello.
stopped="$work/stopped"
"$OSTREL_BIN" --root "$stopped" >"$work/ready-stopped" &
stopped_pid=$!
host_pids+=($stopped_pid)
for _ in $(seq 50); do [ -s "$work/ready-stopped" ] && break; sleep 0.1; done
kill -STOP "$stopped_pid"
started=$SECONDS
client_fails "a stopped host" "$stopped"
took=$((SECONDS - started))
kill -CONT "$stopped_pid"
grep -q 'did not answer "hello" within 5 s' "$work/out" ||
  { cat "$work/out" >&2; fail "the client did not say that the stopped host did not answer"; }
[ "$took" -le 20 ] || fail "the client took ${took} s to give up on a stopped host"

# --help and -h say what the client does and create nothing where they run.
mkdir "$work/empty"
for flag in --help -h; do
  (cd "$work/empty" && python3 "$src/examples/ledger_client.py" "$flag") >"$work/out" 2>&1 ||
    { cat "$work/out" >&2; fail "the client failed on $flag"; }
  grep -q '^Usage: ledger_client.py FOLDER' "$work/out" || { cat "$work/out" >&2; fail "$flag: no usage"; }
  [ -z "$(ls -A "$work/empty")" ] || fail "$flag created $(ls -A "$work/empty")"
done

# The protocol's examples, copied out of the README: the hello that names the scope "file:write",
# then the load of the README's folder (here the host's own) and the raw file write the scope
# allows; without the scope the same write is refused.
examples=$(grep -E '^    \{"id":[0-9]+,"method":' "$src/README.md" | sed 's/^    //')
[ "$(grep -c '"method":"hello"' <<<"$examples")" = 1 ] && [ "$(grep -c . <<<"$examples")" -ge 3 ] ||
  fail "README shows no hello and execute examples"
scoped="$work/scoped"
client "$scoped"  # a ledger; its host has gone when the client ends
"$OSTREL_BIN" --root "$scoped" >"$work/ready-scoped" &
host_pids+=($!)
for _ in $(seq 50); do [ -s "$work/ready-scoped" ] && break; sleep 0.1; done
python3 - "$src/examples" "$work/ready-scoped" "$readme_folder" "$examples" <<'PY' ||
import json, os, socket, sys
sys.path.insert(0, sys.argv[1])
import ledger_client
ready = json.loads(open(sys.argv[2]).read())
token_file = os.path.join(ledger_client.data_root(), "ledgers",
                          ledger_client.digest(ready["root"]), "host.token")
token = open(token_file).read().strip()
# The README's folder is this host's.
requests = [json.loads(line.replace(sys.argv[3], ready["root"]))
            for line in sys.argv[4].splitlines()]
requests[0]["params"]["token"] = token

def session(requests):  # the answers, on one connection
    with socket.socket(socket.AF_UNIX) as s, s.makefile("rwb") as f:
        s.settimeout(30)
        s.connect(ready["endpoint"])
        answers = []
        for request in requests:
            f.write(json.dumps(request).encode() + b"\n")
            f.flush()
            answers.append(json.loads(f.readline()))
        return answers

write = requests[-1]["params"]
assert write["command"] == "core.file_write", write
path = os.path.join(ready["root"], write["input"]["path"])
answers = session(requests)
assert all(a["ok"] for a in answers), answers
assert answers[0]["data"]["root"] == ready["root"], answers[0]
assert open(path).read() == write["input"]["text"], path
os.remove(path)
del requests[0]["params"]["scopes"]
answers = session(requests)
assert all(a["ok"] for a in answers[:-1]), answers
refused = answers[-1]
assert not refused["ok"] and refused["error"]["code"] == "permission_denied", refused
assert "file:write" in refused["error"]["message"], refused
assert not os.path.exists(path), path
PY
  fail "the README's hello and execute examples"

# The bus-run example block, with its folder moved into the work folder.
block=$(awk '/^    printf .%s\\n. \\$/ {on=1} on {print} on && /bus-run$/ {exit}' "$src/README.md")
[ -n "$block" ] || fail "README shows no bus-run example"
block=${block//build\//$build\/}
bus_folder=$(grep -o '"root":"[^"]*"' <<<"$block" | head -n 1 | cut -d'"' -f4)
block=${block//$bus_folder/$work$bus_folder}
answers=$(cd "$src" && bash -c "$block")
[ "$(grep -c '"ok":true' <<<"$answers")" = "$(grep -c . <<<"$answers")" ] ||
  { echo "$answers" >&2; fail "a bus-run answer is not ok"; }
[ "$(grep -c . <<<"$answers")" -ge 3 ] || fail "bus-run answered too few lines"

# bus-run's exit status: 0 above; 1 when a command failed, 2 when a line was not a command.
bus_status() {  # INPUT -> bus-run's exit status
  local status=0
  printf '%s\n' "$1" | "$build/tests/e2e/bus-run" >/dev/null || status=$?
  echo "$status"
}
[ "$(bus_status '{"command":"core.accounts","input":null}')" = 1 ] ||
  fail "bus-run did not exit 1 after a failed command"
[ "$(bus_status 'not json')" = 2 ] || fail "bus-run did not exit 2 after a line that is not JSON"
echo "README examples: ok"
