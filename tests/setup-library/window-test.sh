#!/usr/bin/env bash
# window-test.sh PROGRAM OUTPUT: runs the template's window test (a GoogleTest program) under
# Wine in a private X server, on a Wine desktop of its own, and takes the screenshots it asks
# for: for each <name>.request (a geometry WxH+X+Y) in OUTPUT, the whole screen goes to
# <name>-screen.png, the rectangle to <name>.png and <name>.ppm, then <name>.done appears.
# OUTPUT keeps the pictures for a look afterwards.
# Exit status: 0 all passed, 1 a failure, 77 every test skipped (no xvfb-run or no import).
set -u
here=$(cd "$(dirname "$0")/../.." && pwd)
wine=$here/cmake/wine-exec.sh
. "$here/tests/support/gtest-verdict.sh"

if [ "${1:-}" = "--inside" ]; then
    # Under xvfb-run: the program, and the screenshots while it runs.
    program=$2 output=$3 report=$4
    QEL_SHOT_DIR=$(windows_path "$output") "$wine" explorer "/desktop=QelSetupTest$$,800x600" \
        "$(windows_path "$program")" "--gtest_output=xml:$(windows_path "$report")" </dev/null &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        for request in "$output"/*.request; do
            [ -f "$request" ] || continue
            name=${request%.request}
            import -window root "$name-screen.png" &&
                convert "$name-screen.png" -crop "$(head -n 1 "$request")" +repage "$name.png" &&
                convert "$name.png" "$name.ppm"
            rm -f "$request"
            touch "$name.done"
        done
        sleep 0.05
    done
    wait "$pid"
    exit $?
fi

program=$1 output=$2
rm -rf "$output"
mkdir -p "$output"
report=$output/report.xml
status=0
if command -v xvfb-run >/dev/null 2>&1 && command -v import >/dev/null 2>&1; then
    xvfb-run -a -s "-screen 0 800x600x24" "$0" --inside "$program" "$output" "$report" </dev/null || status=$?
else
    echo "xvfb-run or ImageMagick's import not available: running without a display"
    env -u DISPLAY "$wine" "$program" "--gtest_output=xml:$(windows_path "$report")" </dev/null || status=$?
fi
gtest_verdict "$report" "$status"
