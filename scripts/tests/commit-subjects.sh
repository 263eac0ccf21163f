#!/usr/bin/env bash
# The commit-subject check as git's commit-msg hook runs it, over a table of messages: a subject of
# up to 72 characters passes, a longer one is refused with its length, comments and blank lines
# before it do not count, and characters are counted, not bytes.
set -uo pipefail
hook="$(cd "$(dirname "$0")/.." && pwd)/hooks/commit-msg"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
seventy_two=$(printf 'x%.0s' $(seq 1 72))
check() {  # NAME EXPECTED(pass|refused) MESSAGE
  printf '%s' "$3" >"$work/msg"
  if "$hook" "$work/msg" 2>"$work/err"; then got=pass; else got=refused; fi
  if [ "$got" != "$2" ]; then
    echo "FAIL: $1: $got, expected $2 ($(cat "$work/err"))"
    failures=$((failures + 1))
  else
    echo "ok: $1"
  fi
}
check "a short subject" pass $'Search index: failures said in words\n\nBody lines may be as long as they need to be, far longer than seventy-two characters.\n'
check "exactly 72 characters" pass "$seventy_two"
check "73 characters" refused "${seventy_two}y"
check "the length is said" refused "$seventy_two and more"
grep -q "commit subject of 81 characters (at most 72)" "$work/err" || {
  echo "FAIL: the refusal names the length: $(cat "$work/err")"; failures=$((failures + 1)); }
check "comments and blank lines first" pass $'# Please enter the commit message\n\n  \nShort subject\n'
check "a long comment line is no subject" pass "# $seventy_two$seventy_two"$'\nShort\n'
check "72 letters of two bytes each" pass "$(printf 'é%.0s' $(seq 1 72))"
check "73 letters of two bytes each" refused "$(printf 'é%.0s' $(seq 1 73))"
echo "$((9 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
