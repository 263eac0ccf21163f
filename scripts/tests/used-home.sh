#!/usr/bin/env bash
# The used home's check (scripts/used-home) over a table of what a test might do to the home it is
# given: nothing, or only reading, or writing a cache passes; a write (also one of the same size whose
# modification time is put back), a file added or removed, a permission changed, or a link bent
# elsewhere fails, with the entry named.
#   used-home.sh BUILD_INDEX_TOOL   (marrowby_mcp_interop_build_index)
set -uo pipefail
script="$(cd "$(dirname "$0")/.." && pwd)/used-home"
tool="${1:?usage: used-home.sh BUILD_INDEX_TOOL}"
work="$(mktemp -d)"
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
mkdir -p "$work/build/src/bin/marrowby_mcp"
ln -s "$tool" "$work/build/src/bin/marrowby_mcp/marrowby_mcp_interop_build_index"
home="$work/build/used-home/home"
session="$home/Marrowby/Physics/Physics_2026-01-05_090000"
failures=0
cases=0

# NAME EXPECTED(pass|fails) NAMED(text the check's output must hold, or "") ACTION
check() {
  cases=$((cases + 1))
  if ! "$script" make "$work/build" >"$work/make.out" 2>&1; then
    echo "FAIL: $1: the home was not made: $(cat "$work/make.out")"
    failures=$((failures + 1))
    return
  fi
  (cd "$home" && eval "$4")
  if "$script" check "$work/build" >"$work/out" 2>&1; then got=pass; else got=fails; fi
  if [ "$got" != "$2" ]; then
    echo "FAIL: $1: the check $got, expected it $2:"
    sed 's/^/    /' "$work/out"
    failures=$((failures + 1))
  elif [ -n "$3" ] && ! grep -qF -- "$3" "$work/out"; then
    echo "FAIL: $1: the check's output does not name $3:"
    sed 's/^/    /' "$work/out"
    failures=$((failures + 1))
  else
    echo "ok: $1"
  fi
}

check "nothing done" pass "is as it was" ":"
check "the index searched: its files only read" pass "./Marrowby/.index/manifest.json" \
  "cat Marrowby/.index/manifest.json >/dev/null"
check "Cursor's configuration read" pass "./.cursor/mcp.json" "cat .cursor/mcp.json >/dev/null"
check "a cache written" pass "" "mkdir -p .cache/fontconfig && echo x >.cache/fontconfig/c && echo y >.npm/n"
check "a session's events appended to" fails "events.jsonl" \
  "echo '{\"t\":\"marker\"}' >>'$session/events.jsonl'"
check "the same size written, its time put back" fails "./.config/Claude/claude_desktop_config.json" \
  "f=.config/Claude/claude_desktop_config.json; t=\$(stat -c %y \"\$f\");
   printf M | dd of=\"\$f\" bs=1 seek=40 conv=notrunc status=none; touch -d \"\$t\" \"\$f\""
check "a file added to the library" fails "./Marrowby/Physics/notes.txt" "echo n >Marrowby/Physics/notes.txt"
check "the index deleted" fails "./Marrowby/.index" "rm -rf Marrowby/.index"
check "the setting removed" fails "./Marrowby/.config.json" "rm Marrowby/.config.json"
check "a permission changed" fails "./.cursor/mcp.json" "chmod 600 .cursor/mcp.json"
check "the window's lock taken" fails "./Marrowby/.marrowby.lock" "echo 4242 >Marrowby/.marrowby.lock"
check "Claude's folder linked elsewhere" fails "./.config/Claude" \
  "mv .config/Claude .config/Claude.real && ln -s Claude.real .config/Claude"

# A check after a check: what the first one read is not said again, and the home still passes.
cases=$((cases + 1))
"$script" make "$work/build" >/dev/null 2>&1
"$script" check "$work/build" >/dev/null 2>&1
if "$script" check "$work/build" >"$work/out" 2>&1 && ! grep -q "read by the tests" "$work/out"; then
  echo "ok: a second check"
else
  echo "FAIL: a second check:"
  sed 's/^/    /' "$work/out"
  failures=$((failures + 1))
fi
echo "$((cases - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
