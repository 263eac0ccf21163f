#!/usr/bin/env bash
# The window tests' UBSan options (UBSAN_OPTIONS, as CTest hands them to the window tests) against
# the probe: a report in the project's own code still ends the program with an error; one inside a
# library named as WebKit's does not; nor does one raised in the program's own copy of the shared
# pointer's release when a library built as WebKit's engine calls it; and without the suppressions
# those are fatal too (the probe's faults are real). Usage: run-probe.sh PROBE
set -uo pipefail
probe="$1"
failed=0
fail() { echo "FAIL: $*"; failed=1; }
case "${UBSAN_OPTIONS:-}" in *suppressions=*) ;; *) fail "UBSAN_OPTIONS names no suppressions: ${UBSAN_OPTIONS:-}";; esac

if out="$("$probe" ours 2>&1)"; then fail "a report in our own code did not end the program: $out"; fi
grep -q "runtime error: member call on address" <<<"$out" || fail "no report for our own code: $out"

for kind in webkit engine; do
  out="$("$probe" "$kind" 2>&1)" || fail "a report of the $kind case ended the program: $out"
  grep -q "went on after the report" <<<"$out" || fail "the program did not go on ($kind): $out"
  if out="$(UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$probe" "$kind" 2>&1)"; then
    fail "without the suppressions the $kind case's report was not fatal: $out"
  fi
done
# The engine's report is raised in this program's own frame, which the suppressions by library
# name do not match.
grep -q "which does not point to an object of type '.*_Sp_counted_base" <<<"$out" ||
  fail "the engine case's report is not the shared pointer's: $out"
# Nor do any of the other suppressions: without the line for the shared pointer it is fatal.
supp="$(sed -n 's/.*suppressions=\([^:]*\).*/\1/p' <<<"$UBSAN_OPTIONS")"
others="$(mktemp)"
grep -v '^vptr:_Sp_counted_base$' "$supp" >"$others"
if out="$(UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$others "$probe" engine 2>&1)"; then
  fail "the engine case's report was kept out by the suppressions by library and namespace: $out"
fi
rm -f "$others"
[ "$failed" = 0 ] && echo "ubsan probe: our reports fatal, WebKit's kept out"
exit "$failed"
