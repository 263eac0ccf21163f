#!/usr/bin/env bash
# The window tests' UBSan options (UBSAN_OPTIONS, as CTest hands them to the window tests) against
# the probe: a report in the project's own code still ends the program with an error; one inside a
# library named as WebKit's does not; and without the suppressions that one is fatal too (the
# probe's fault is real). Usage: run-probe.sh PROBE
set -uo pipefail
probe="$1"
failed=0
fail() { echo "FAIL: $*"; failed=1; }
case "${UBSAN_OPTIONS:-}" in *suppressions=*) ;; *) fail "UBSAN_OPTIONS names no suppressions: ${UBSAN_OPTIONS:-}";; esac

if out="$("$probe" ours 2>&1)"; then fail "a report in our own code did not end the program: $out"; fi
grep -q "runtime error: member call on address" <<<"$out" || fail "no report for our own code: $out"

out="$("$probe" webkit 2>&1)" || fail "a report inside WebKit's library ended the program: $out"
grep -q "went on after the report" <<<"$out" || fail "the program did not go on: $out"

if out="$(UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$probe" webkit 2>&1)"; then
  fail "without the suppressions the library's report was not fatal: $out"
fi
[ "$failed" = 0 ] && echo "ubsan probe: our reports fatal, WebKit's kept out"
exit "$failed"
