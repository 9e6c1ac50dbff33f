#!/usr/bin/env bash
# Runs a Windows test program under Wine inside a private X server, so that message boxes are
# real windows; without xvfb-run the program runs without a display and skips what needs one.
here=$(cd "$(dirname "$0")/../.." && pwd)
if command -v xvfb-run >/dev/null 2>&1; then
    exec xvfb-run -a "$here/cmake/wine-exec.sh" "$@"
fi
exec env -u DISPLAY "$here/cmake/wine-exec.sh" "$@"
