#!/usr/bin/env bash
# Installs the build into a temporary prefix (`cmake --install BUILD --prefix P --strip`, as the
# README tells a packager) and runs what was installed: the host on its own, through the README's
# client example, and the window under a virtual X server, once without a front end (its page must name the
# installed front-end folder) and once with a front end in that folder that opens a ledger (the
# window must start the host installed beside it). The window is the real, unchanged program; a
# small GTK module (PROBE) reads what it shows, asks it to open the ledger and closes it.
# Usage: installed_layout_test.sh SOURCE_DIR BUILD_DIR PROBE_MODULE
set -euo pipefail
src=$1
build=$2
probe=$3
# Short: the host's socket path under it must fit a Unix socket address.
work=$(mktemp -d /tmp/tw-inst-XXXXXX)
window_pid=
cleanup() {
  if [ -n "$window_pid" ]; then kill -KILL -- "-$window_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" --strip >"$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install"; }

# The layout: both programs side by side, the empty place of the front end, the desktop entry.
for program in tarnwick ostrel; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is not installed"
done
[ "$(ls "$prefix/bin")" = "$(printf 'ostrel\ntarnwick')" ] ||
  fail "bin/ holds more than the two programs: $(ls "$prefix/bin" | tr '\n' ' ')"
dist=$prefix/share/tarnwick/dist
[ -d "$dist" ] && [ -z "$(ls -A "$dist")" ] || fail "share/tarnwick/dist is not an empty folder"
# Stripped: no symbol table, no debugging sections.
for program in tarnwick ostrel; do
  if readelf -S -W "$prefix/bin/$program" | grep -qE '\.(symtab|debug_info)\b'; then
    fail "bin/$program is not stripped"
  fi
done
# The entry starts the installed program and shows the installed icon, by their paths: a menu finds
# them under any prefix.
entry=$prefix/share/applications/tarnwick.desktop
grep -qx "Exec=\"$prefix/bin/tarnwick\"" "$entry" ||
  { cat "$entry" >&2; fail "the desktop entry does not start $prefix/bin/tarnwick"; }
icon=$(sed -n 's/^Icon=//p' "$entry")
[ "$icon" = "$prefix/share/icons/hicolor/scalable/apps/tarnwick.svg" ] && [ -s "$icon" ] ||
  { cat "$entry" >&2; fail "the desktop entry's icon is not installed"; }
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" || fail "the desktop entry is not valid"
fi
readme=$prefix/share/doc/tarnwick/README.md
[ -f "$readme" ] || fail "no README in share/doc/tarnwick"
grep -q '^## On an installed system' "$readme" || fail "the README says nothing of an installed system"

export TARNWICK_HOME=$work/home XDG_RUNTIME_DIR=$work/run
# The window's toolkit and web engine write under the user's folders: these are the run's own.
export HOME=$work/user XDG_CACHE_HOME=$work/user/cache XDG_DATA_HOME=$work/user/data \
  XDG_CONFIG_HOME=$work/user/config
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset TARNWICK_HOST_BIN

# The installed host serves the README's client example.
(cd "$src" && OSTREL_BIN=$prefix/bin/ostrel python3 examples/ledger_client.py "$work/books") \
  >"$work/client.out" 2>&1 || { cat "$work/client.out" >&2; fail "the client on the installed host"; }
grep -q '"ledgerLoaded":true' "$work/client.out" || { cat "$work/client.out" >&2; fail "no ledger"; }

# Runs the installed window, as its desktop entry starts it, until the probe has closed it; the
# probe's notes go to $work/probe.
window=$(sed -n 's/^Exec="\(.*\)"$/\1/p' "$entry")
run_window() {
  rm -f "$work/probe"
  # The web process sandbox cannot start as root inside a container.
  setsid env GTK_MODULES="$probe" TARNWICK_PROBE_OUT="$work/probe" "$@" \
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 \
    xvfb-run -a -s "-screen 0 1280x800x24" "$window" >"$work/window.log" 2>&1 &
  window_pid=$!
  local status=0
  for _ in $(seq 1200); do
    kill -0 "$window_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$window_pid" 2>/dev/null; then
    cat "$work/window.log" >&2
    fail "the window did not close within two minutes"
  fi
  wait "$window_pid" || status=$?
  window_pid=
  [ "$status" = 0 ] || { cat "$work/window.log" >&2; fail "the window exited with $status"; }
  [ -f "$work/probe" ] || { cat "$work/window.log" >&2; fail "the probe wrote nothing"; }
  grep -qx done "$work/probe" || { cat "$work/probe" "$work/window.log" >&2; fail "probe: $(tail -n 1 "$work/probe")"; }
}

# 1. No front end installed: the window says where to put it, naming the installed folder.
run_window
grep -q "^page.*No front end is installed.* $dist and start" "$work/probe" ||
  { cat "$work/probe" >&2; fail "the page does not name $dist"; }

# 2. A front end in that folder: the window shows it, and opening a ledger from it starts the
#    host installed beside the window, which goes when the window closes.
cat >"$dist/index.html" <<'PAGE'
<!doctype html><html><head><meta charset="utf-8"><title>Tarnwick</title></head>
<body>installed front end</body></html>
PAGE
mkdir -p "$work/ledger"
printf '2024-01-01 open Assets:Cash CNY\n' >"$work/ledger/main.bean"
run_window TARNWICK_PROBE_LEDGER="$work/ledger"
grep -qx "page	installed front end" "$work/probe" || { cat "$work/probe" >&2; fail "front end not shown"; }
grep -q "^answer	ok {\"root\":\"$work/ledger\".*\"account\":\"Assets:Cash\"" "$work/probe" ||
  { cat "$work/probe" >&2; fail "load_ledger did not load the ledger"; }
host=$(grep "^host	" "$work/probe" | head -n 1)
[ "$(cut -f3 <<<"$host")" = "$prefix/bin/ostrel" ] ||
  { cat "$work/probe" >&2; fail "the window did not start the installed host"; }
host_pid=$(cut -f2 <<<"$host")
for _ in $(seq 100); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$host_pid" 2>/dev/null; then fail "the host the window started outlived it"; fi
echo "installed layout: ok"
