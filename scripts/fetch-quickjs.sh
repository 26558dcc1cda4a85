#!/usr/bin/env bash
# Fetches the QuickJS-NG engine sources into third_party/quickjs (git-ignored). Debian 12 has no
# package of the engine; Debian's archive carries QuickJS-NG 0.8.0 bundled in the source package
# r-cran-quickjsr 1.6.0-1 (suite trixie). The tarball's URL and SHA-256 come from the archive's
# signed source index through apt's own tools, in a private apt state that leaves the system's apt
# configuration untouched; apt-helper verifies the download against that hash. Only the engine's
# library sources and headers are unpacked. Idempotent: returns at once when the unpacked files
# match the recorded hash.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
dest=${QUICKJS_DIR:-$here/third_party/quickjs}
package=r-cran-quickjsr
version=1.6.0-1
suite=trixie
inner=QuickJSR/src/quickjs
files=(
  cutils.c cutils.h libbf.c libbf.h libregexp.c libregexp.h libregexp-opcode.h
  libunicode.c libunicode.h libunicode-table.h list.h quickjs.c quickjs.h quickjs-atom.h
  quickjs-c-atomics.h quickjs-opcode.h LICENSE
)

content_hash() {
  (cd "$dest" && sha256sum "${files[@]}")
}
# Raised whenever the source patches below change, so a tree patched by an older script is made
# anew.
patch_level=2
# The stamp holds the tarball's hash, the patch level, then the hash of every unpacked file.
if [ -f "$dest/.fetched" ] && [ "$(sed -n 2p "$dest/.fetched")" = "patches $patch_level" ] &&
  content_hash 2>/dev/null | diff -q - <(tail -n +3 "$dest/.fetched") >/dev/null; then
  exit 0
fi

for tool in apt-get tar sha256sum; do
  command -v "$tool" >/dev/null || { echo "fetch-quickjs: $tool is missing" >&2; exit 1; }
done
helper=/usr/lib/apt/apt-helper
[ -x "$helper" ] || { echo "fetch-quickjs: $helper is missing" >&2; exit 1; }

# The Debian archive URIs the system is configured with (deb822 and one-line forms); the security
# archive carries no trixie sources.
shopt -s nullglob
deb822=(/etc/apt/sources.list.d/*.sources)
oneline=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list)
shopt -u nullglob
uris=$(
  {
    for f in "${deb822[@]}"; do
      sed -n 's/^[[:space:]]*URIs:[[:space:]]*//p' "$f" | tr ' ' '\n'
    done
    for f in "${oneline[@]}"; do
      [ -f "$f" ] || continue
      sed -n 's/^[[:space:]]*deb\(-src\)\?[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\).*/\3/p' "$f"
    done
  } | { grep -E '^(https?|file):' || true; } | { grep -E '/debian/?$' || true; } |
    { grep -v -- '-security' || true; } | sort -u
)
if [ -z "$uris" ]; then
  echo "fetch-quickjs: no Debian archive is configured in /etc/apt" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/state/lists/partial" "$work/cache/archives/partial" "$work/etc/sources.list.d" \
  "$work/etc/preferences.d"
touch "$work/state/status"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
{
  echo "Types: deb-src"
  echo "URIs: $(echo "$uris" | tr '\n' ' ')"
  echo "Suites: $suite"
  echo "Components: main"
  echo "Signed-By: $keyring"
} >"$work/etc/sources.list.d/quickjs.sources"
apt_opts=(
  -o "Dir::State=$work/state" -o "Dir::State::status=$work/state/status"
  -o "Dir::Cache=$work/cache" -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$work/etc/sources.list.d" -o "Dir::Etc::Preferences=/dev/null"
  -o "Dir::Etc::PreferencesParts=$work/etc/preferences.d" -o "APT::Sandbox::User=root"
)
apt-get "${apt_opts[@]}" -qq update >"$work/update.log" 2>&1 || {
  cat "$work/update.log" >&2
  echo "fetch-quickjs: apt-get update of the private source list failed" >&2
  exit 1
}
line=$(apt-get "${apt_opts[@]}" -qq source --print-uris "$package=$version" 2>/dev/null |
  grep -E "^'[^']+\\.orig\\.tar\\.[a-z0-9]+' " | head -n 1)
if [ -z "$line" ]; then
  echo "fetch-quickjs: $package $version not found in the $suite sources" >&2
  exit 1
fi
url=$(echo "$line" | awk '{print $1}' | tr -d "'")
hash=$(echo "$line" | awk '{print $4}')
case "$hash" in
  SHA256:*) ;;
  *) echo "fetch-quickjs: no SHA-256 for $url" >&2; exit 1 ;;
esac

tarball="$work/source.tar"
"$helper" download-file "$url" "$tarball" "$hash" >"$work/download.log" 2>&1 || {
  cat "$work/download.log" >&2
  echo "fetch-quickjs: download or verification of $url failed" >&2
  exit 1
}

mkdir -p "$work/unpack"
tar -xf "$tarball" -C "$work/unpack" "${files[@]/#/$inner/}"
rm -rf "$dest"
mkdir -p "$dest"
for f in "${files[@]}"; do
  cp "$work/unpack/$inner/$f" "$dest/$f"
done

# QuickJS-NG 0.8.0 serialises nested values in JSON.stringify by plain recursion without the
# stack check the rest of the engine has, so a plugin could crash the host with a deeply nested
# value. Add the engine's own check at the top of that function (fixed upstream in later releases).
sed -i '/^static int js_json_to_str(JSContext \*ctx, JSONStringifyContext \*jsc,$/,/^    prop = JS_UNDEFINED;$/{
/^    prop = JS_UNDEFINED;$/a\
    if (js_check_stack_overflow(ctx->rt, 0)) {\
        JS_ThrowStackOverflow(ctx);\
        goto exception;\
    }
}' "$dest/quickjs.c"
if ! grep -A1 '^    prop = JS_UNDEFINED;$' "$dest/quickjs.c" | grep -q 'js_check_stack_overflow'; then
  echo "fetch-quickjs: could not add the stack check to JSON.stringify" >&2
  exit 1
fi

# QuickJS-NG 0.8.0's regular expression matcher never asks the runtime's interrupt handler, so a
# pattern that backtracks for ever (/(a+)+$/ on a long non-match) cannot be stopped by a deadline.
# Let the matcher poll the handler (through the engine's own interrupt counter) on every backtrack
# and every jump back, and make the two callers pass the uncatchable "interrupted" error on instead
# of reporting it as an out-of-memory failure. Each edit must land exactly once.
edit() { # file, sed script, a line the edited file must then hold once
  sed -i "$2" "$dest/$1"
  if [ "$(grep -cxF -- "$3" "$dest/$1")" != 1 ]; then
    echo "fetch-quickjs: the interrupt patch does not fit $1 (looked for: $3)" >&2
    exit 1
  fi
}
poll='if (lre_check_interrupt(s->opaque)) return LRE_RET_INTERRUPTED;'
edit libregexp.h '/^bool lre_check_stack_overflow(void \*opaque, size_t alloca_size);$/a\
/* non-zero once the runtime asks the running match to stop (the error is then thrown) */\
#define LRE_RET_INTERRUPTED (-2)\
int lre_check_interrupt(void *opaque);' 'int lre_check_interrupt(void *opaque);'
edit libregexp.c '/^            recurse:$/a\
                '"$poll" "                $poll"
edit libregexp.c '/^            pc += 4 + (int)val;$/a\
            '"$poll" "            $poll"
edit libregexp.c '/^            if (--stack\[stack_len - 1\] != 0) {$/a\
                '"$poll" "                pc += (int)val;"
edit libregexp.c 's/^                    if (res == -1)$/                    if (res < 0)/' \
  '                    if (res < 0)'
if [ "$(grep -cF -- "$poll" "$dest/libregexp.c")" != 3 ]; then
  echo "fetch-quickjs: the interrupt patch does not fit libregexp.c" >&2
  exit 1
fi
edit quickjs.c '/^void \*lre_realloc(void \*opaque, void \*ptr, size_t size)$/i\
int lre_check_interrupt(void *opaque)\
{\
    return js_poll_interrupts(opaque);\
}\
' 'int lre_check_interrupt(void *opaque)'
edit quickjs.c '/^        rc = lre_exec(capture, re_bytecode,$/,/out of memory in regexp execution/s/^\( *\)JS_ThrowInternalError(ctx, "out of memory in regexp execution");/\1if (rc != LRE_RET_INTERRUPTED)\n\1    JS_ThrowInternalError(ctx, "out of memory in regexp execution");/' \
  '            if (rc != LRE_RET_INTERRUPTED)'
edit quickjs.c '/^        ret = lre_exec(capture, re_bytecode,$/,/out of memory in regexp execution/s/^\( *\)JS_ThrowInternalError(ctx, "out of memory in regexp execution");/\1if (ret != LRE_RET_INTERRUPTED)\n\1    JS_ThrowInternalError(ctx, "out of memory in regexp execution");/' \
  '                if (ret != LRE_RET_INTERRUPTED)'

{
  echo "$hash"
  echo "patches $patch_level"
  content_hash
} >"$dest/.fetched"
echo "fetch-quickjs: QuickJS-NG sources from $url in $dest"
