#!/usr/bin/env bash
# run-under-xvfb.sh PROGRAM [ARGS...]: runs a GoogleTest program under Wine with a real display,
# so that message boxes are real windows that wait to be found and dismissed.
#
# The program runs in the build's own Wine prefix, inside a private X server (xvfb-run), on a
# Wine desktop of its own: the prefix's default desktop came up without a display, and its own
# name per run keeps two such tests running at once apart. A desktop does not hand back the
# program's exit code, so the result is read from the program's test report.
#
# Without xvfb-run the program runs without a display, and its tests skip themselves
# (GTEST_SKIP). Exit status: 0 all passed, 1 a failure (or a crash, which cmake/wine-exec.sh
# turns into one), 77 every test skipped: the tests that use this give CTest that number as
# their SKIP_RETURN_CODE.
set -u
here=$(cd "$(dirname "$0")/../.." && pwd)
wine=$here/cmake/wine-exec.sh
. "$here/tests/support/gtest-verdict.sh"
program=$1
shift

report_dir=$(mktemp -d)
trap 'rm -rf "$report_dir"' EXIT
report=$report_dir/report.xml
output="--gtest_output=xml:$(windows_path "$report")"

status=0
if command -v xvfb-run >/dev/null 2>&1; then
    xvfb-run -a "$wine" explorer "/desktop=QelTest$$,800x600" \
        "$(windows_path "$program")" "$output" "$@" </dev/null || status=$?
else
    echo "xvfb-run not available: running without a display"
    env -u DISPLAY "$wine" "$program" "$output" "$@" </dev/null || status=$?
fi
gtest_verdict "$report" "$status"
