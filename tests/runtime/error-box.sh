#!/usr/bin/env bash
# error-box.sh DRIVER: runs the error-box driver under a virtual X display, in a Wine prefix of
# its own (a display changes how the prefix's desktop behaves for the other tests), and stops
# that prefix's server afterwards.
set -euo pipefail
driver=$1
export WINEPREFIX=$(dirname "$driver")/display-prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
log=$(dirname "$driver")/error-box.log
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
status=0
# Wine's helpers may hold inherited handles open: output goes to a file, read afterwards.
xvfb-run -a wine "$driver" >"$log" 2>&1 </dev/null || status=$?
cat "$log"
exit "$status"
