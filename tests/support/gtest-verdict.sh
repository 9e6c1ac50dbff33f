# Sourced by the display harnesses. gtest_verdict REPORT STATUS: exits with the verdict on a
# GoogleTest program's XML report and its exit status: 1 when the report is missing, names a
# failure or the status is not 0; 77 (CTest's skip code for these tests) when every test
# skipped itself; 0 otherwise.
windows_path() { echo "Z:$1" | tr '/' '\\'; }

gtest_verdict() {
    local report=$1 status=$2 summary tests skipped
    [ -f "$report" ] || { echo "no test report written (exit status $status)" >&2; exit 1; }
    summary=$(grep -o '<testsuites[^>]*>' "$report" | head -1)
    echo "$summary"
    grep -E '<failure|<testcase' "$report" | sed 's/^ *//' | head -20
    if [ "$status" -ne 0 ] || ! grep -q '<testsuites[^>]* failures="0"[^>]* errors="0"' <<<"$summary"; then
        exit 1
    fi
    tests=$(grep -c '<testcase ' "$report")
    skipped=$(grep -c '<skipped' "$report")
    if [ "$tests" -gt 0 ] && [ "$skipped" -eq "$tests" ]; then
        echo "every test skipped"
        exit 77
    fi
    exit 0
}
