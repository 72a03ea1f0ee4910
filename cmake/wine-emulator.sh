#!/bin/sh
# Runs a cross-compiled test program under Wine. The prefix (WINEPREFIX) and
# the display (DISPLAY) come from the caller; scripts/test makes one prefix
# per run and starts its Wine server before the tests.
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec wine "$@"
