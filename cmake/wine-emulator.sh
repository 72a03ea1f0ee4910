#!/bin/sh
# Runs a cross-compiled test program under Wine. The prefix (WINEPREFIX) and
# the display (DISPLAY) come from the caller; scripts/test makes one prefix
# per run and starts its Wine server before the tests.
#
# The program's output goes through files, not straight to ctest: a Wine
# process that the test starts and that outlives it (a console host, a
# service started on demand, a tool's child) inherits the streams, and ctest
# waits for every writer of its pipe to go, up to the test's time limit,
# after the test itself has passed.
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
out=$(mktemp "${TMPDIR:-/tmp}/tolvo-wine.XXXXXX") || exit 1
err=$out.err
trap 'rm -f "$out" "$err"' EXIT
trap 'exit 143' TERM INT
wine "$@" </dev/null >"$out" 2>"$err"
rc=$?
cat "$out"
cat "$err" >&2
exit $rc
