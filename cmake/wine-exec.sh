#!/usr/bin/env bash
# Runs a Windows program under Wine in the build's private prefix.
# WINEPREFIX defaults to the default build tree's prefix, the one ./run uses for that tree;
# ./run sets it for every tree.
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$here/build/mingw64/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# Wine can end a program that died of an unhandled exception with exit status 0; its one
# reliable trace is the "wine: Unhandled" line on standard error, so that line turns the run
# into a failure. Standard error goes through a file, not a pipe: Wine's helper processes
# inherit the handles and would keep a pipe open long after the program ended.
errors=$(mktemp)
wine "$@" 2>"$errors"
status=$?
cat "$errors" >&2
if grep -q "wine: Unhandled" "$errors"; then
    [ "$status" -eq 0 ] && status=1
fi
rm -f "$errors"
exit "$status"
