#!/usr/bin/env bash
# Fetches the QuickJS-NG engine sources into third_party/quickjs (git-ignored). Debian 12 has no
# package of the engine; Debian's archive carries QuickJS-NG 0.8.0 bundled in the source package
# r-cran-quickjsr 1.6.0-1 (suite trixie). The tarball's URL and SHA-256 come from the archive's
# signed source index through apt's own tools, in a private apt state that leaves the system's apt
# configuration untouched; apt-helper verifies the download against that hash. Only the engine's
# library sources and headers are unpacked, then patched. Idempotent: returns at once when the
# patched files and the patches are those recorded.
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

# The sources are patched by the files in scripts/quickjs-patches, applied in name order. The
# unpatched sources are kept beside (in "$dest.orig"), so a changed patch needs no new download.
orig=$dest.orig
patch_dir=$here/scripts/quickjs-patches
shopt -s nullglob
patches=("$patch_dir"/*.patch)
shopt -u nullglob

content_hash() { # folder
  (cd "$1" && sha256sum "${files[@]}")
}
# Every patch's name and text: a patch that changes in any way makes the tree anew.
patches_hash() {
  (cd "$patch_dir" && sha256sum -- *.patch) | sha256sum | cut -d' ' -f1
}
# A stamp holds the tarball's hash, a second line (what was done to the sources), then the hash of
# every file; a tree is current when its stamp says what is wanted and its files are unchanged.
current() { # folder, second line
  [ -f "$1/.fetched" ] && [ "$(sed -n 2p "$1/.fetched")" = "$2" ] &&
    content_hash "$1" 2>/dev/null | diff -q - <(tail -n +3 "$1/.fetched") >/dev/null
}
stamp() { # folder, tarball hash, second line
  { echo "$2"; echo "$3"; content_hash "$1"; } >"$1/.fetched"
}

[ "${#patches[@]}" -gt 0 ] || { echo "fetch-quickjs: no patches in $patch_dir" >&2; exit 1; }
wanted="patches $(patches_hash)"
if current "$dest" "$wanted"; then
  exit 0
fi
command -v patch >/dev/null || { echo "fetch-quickjs: patch is missing" >&2; exit 1; }

# Applies every patch to a fresh copy of the unpatched sources. Each applies exactly once: with no
# fuzz, and refused when its text is found already applied.
make_patched() {
  rm -rf "$dest"
  mkdir -p "$dest"
  for f in "${files[@]}"; do
    cp "$orig/$f" "$dest/$f"
  done
  for p in "${patches[@]}"; do
    if ! patch -d "$dest" -p1 --forward --batch --fuzz=0 --no-backup-if-mismatch -s <"$p"; then
      rm -rf "$dest"
      echo "fetch-quickjs: $(basename "$p") does not apply to the sources" >&2
      exit 1
    fi
  done
  stamp "$dest" "$(sed -n 1p "$orig/.fetched")" "$wanted"
  echo "fetch-quickjs: QuickJS-NG sources patched in $dest"
}
if current "$orig" "unpatched"; then
  make_patched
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
rm -rf "$orig"
mkdir -p "$orig"
for f in "${files[@]}"; do
  cp "$work/unpack/$inner/$f" "$orig/$f"
done
stamp "$orig" "$hash" "unpatched"
echo "fetch-quickjs: QuickJS-NG sources from $url in $orig"
make_patched
