#!/usr/bin/env bash
# scripts/fetch-quickjs.sh on a copy of the scripts, without the network: the unpatched sources
# that the build's own fetch keeps beside the engine's tree are copied in first. An unchanged tree
# returns at once; a changed patch, a changed source file, a patch that does not fit and one that
# would apply twice are each handled from the patches' text alone.
# Usage: fetch_quickjs_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

orig=$src/third_party/quickjs.orig
[ -f "$orig/.fetched" ] || fail "no unpatched sources in $orig (the build's fetch keeps them)"
mkdir -p "$work/repo"
cp -r "$src/scripts" "$work/repo/"
patches=$work/repo/scripts/quickjs-patches
export QUICKJS_DIR=$work/quickjs
cp -r "$orig" "$QUICKJS_DIR.orig"
fetch() { "$work/repo/scripts/fetch-quickjs.sh" >"$work/out" 2>&1; }

# Patched from the kept sources, as the build's tree is.
fetch || { cat "$work/out" >&2; fail "first fetch"; }
grep -q "patched in $QUICKJS_DIR" "$work/out" || fail "first fetch did not patch: $(cat "$work/out")"
for f in "$src"/third_party/quickjs/*.[ch]; do
  cmp -s "$f" "$QUICKJS_DIR/$(basename "$f")" || fail "$(basename "$f") differs from the build's"
done

# Unchanged: returns at once and touches nothing.
stamp=$(stat -c %.9Y "$QUICKJS_DIR/.fetched")
fetch || fail "second fetch"
[ ! -s "$work/out" ] || fail "an unchanged tree was made again: $(cat "$work/out")"
[ "$(stat -c %.9Y "$QUICKJS_DIR/.fetched")" = "$stamp" ] || fail "an unchanged tree's stamp was rewritten"

# Any change of a patch's text makes the tree anew.
first=$(ls "$patches"/*.patch | head -n 1)
sed -i '1s/^/(changed) /' "$first"
fetch || { cat "$work/out" >&2; fail "fetch after a changed patch"; }
grep -q "patched in" "$work/out" || fail "a changed patch left the old tree"

# A patched file changed by hand is made anew.
echo "/* edited */" >>"$QUICKJS_DIR/quickjs.c"
fetch || fail "fetch after an edited file"
grep -q "edited" "$QUICKJS_DIR/quickjs.c" && fail "an edited file was kept"

# A patch that does not fit fails the fetch, and leaves no tree that passes for patched.
cp "$first" "$work/first.patch"
sed -i '0,/^ /s/^ \(.*\)$/ \1 (no such line)/' "$first"
fetch && fail "a patch that does not fit was accepted"
grep -q "does not apply" "$work/out" || fail "no clear error: $(cat "$work/out")"
[ -f "$QUICKJS_DIR/.fetched" ] && fail "a failed patch left a stamped tree"
cp "$work/first.patch" "$first"

# A patch whose text is already applied (the same patch twice) fails too.
cp "$first" "$patches/99-again.patch"
fetch && fail "a patch applied twice was accepted"
grep -q "99-again.patch does not apply" "$work/out" || fail "no clear error: $(cat "$work/out")"
rm "$patches/99-again.patch"
fetch || { cat "$work/out" >&2; fail "fetch after the patches were restored"; }
echo "fetch-quickjs: all cases passed"
