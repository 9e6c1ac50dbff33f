#!/bin/sh
# qelpack for a Linux build host without the native qelpack: runs bin/qelpack.exe under Wine.
# Paths on the command line are given in Windows form (qel_add_setup_executable writes Z:/...).
# Output goes through a file: Wine's helper processes, when this run starts them, inherit the
# standard handles and would hold a build tool's pipe open long after qelpack has ended.
here=$(cd "$(dirname "$0")/../.." && pwd)
log=$(mktemp)
WINEDEBUG=${WINEDEBUG:--all} wine "$here/bin/qelpack.exe" "$@" >"$log" 2>&1 </dev/null
status=$?
cat "$log"
rm -f "$log"
exit "$status"
