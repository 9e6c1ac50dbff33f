#!/usr/bin/env bash
# Runs a GoogleTest program under Wine on a desktop of its own inside a private X server, so
# that message boxes are real windows. (The prefix's default desktop was started without a
# display, so a new one is needed.) Without xvfb-run the program runs without a display and
# skips what needs one. A desktop does not hand back the program's exit code, so the result is
# read from the test report.
set -u
here=$(cd "$(dirname "$0")/../.." && pwd)
program=$1
shift
if ! command -v xvfb-run >/dev/null 2>&1; then
    exec env -u DISPLAY "$here/cmake/wine-exec.sh" "$program" "$@"
fi

report_dir=$(mktemp -d)
trap 'rm -rf "$report_dir"' EXIT
windows_path() { echo "Z:$1" | tr '/' '\\'; }
xvfb-run -a "$here/cmake/wine-exec.sh" explorer /desktop=QelLoaderTest,800x600 \
    "$(windows_path "$program")" "--gtest_output=xml:$(windows_path "$report_dir/report.xml")" "$@" \
    </dev/null
report="$report_dir/report.xml"
[ -f "$report" ] || { echo "no test report written" >&2; exit 1; }
grep -o '<testsuites[^>]*>' "$report" | head -1
grep -q '<testsuites[^>]* failures="0"[^>]* errors="0"' "$report"
