#!/usr/bin/env bash
# Packs sample files into an archive with qelpack, lists and verifies it, extracts every entry
# and compares it with its source (contents, last-write time).
# Environment (set by ./run demo): DIST = dist folder, BUILD = build tree; WINEPREFIX as ./run sets it.
set -euo pipefail

: "${DIST:?}" "${BUILD:?}"
here=$(cd "$(dirname "$0")" && pwd)
work="$BUILD/demo-archive"
rm -rf "$work"
mkdir -p "$work/in" "$work/out"
cp "$here/archive/readme.txt" "$here/archive/product.ini" "$work/in/"
cp "$DIST/qelpack.exe" "$work/in/tool.exe"
cd "$work"

# Output goes to files: Wine's helper processes can hold a pipe open (see PLATFORM notes).
qelpack() {
    local status=0
    wine "$DIST/qelpack.exe" "$@" >"$work/stdout.txt" 2>"$work/stderr.txt" </dev/null || status=$?
    cat "$work/stdout.txt"
    cat "$work/stderr.txt" >&2
    return $status
}

ids=(0000000000000001 0000000000000002 FFFFFFFFFFFF0010)
files=(readme.txt product.ini tool.exe)

echo "-- qelpack create demo.qa"
qelpack create demo.qa --entry "${ids[0]}=in\\${files[0]}" --entry "${ids[1]}=in\\${files[1]}" \
    --entry "${ids[2]}=in\\${files[2]}"
echo "archive: $(stat -c %s demo.qa) bytes from $(cat in/* | wc -c) bytes of files"

echo "-- qelpack list demo.qa"
qelpack list demo.qa

echo "-- qelpack verify demo.qa"
qelpack verify demo.qa | tail -n 1

failed=0
for i in "${!ids[@]}"; do
    qelpack extract demo.qa --id "${ids[$i]}" --out "out\\${files[$i]}"
    if cmp -s "in/${files[$i]}" "out/${files[$i]}" &&
        [ "$(stat -c %Y "in/${files[$i]}")" = "$(stat -c %Y "out/${files[$i]}")" ]; then
        echo "extracted ${ids[$i]} -> out/${files[$i]}: same bytes and last-write time"
    else
        echo "extracted ${ids[$i]} -> out/${files[$i]}: DIFFERS"
        failed=1
    fi
done

echo "-- a damaged copy"
cp demo.qa damaged.qa
printf 'X' | dd of=damaged.qa bs=1 seek=16 conv=notrunc 2>/dev/null
status=0
qelpack verify damaged.qa || status=$?
echo "exit status $status"
[ $status -ne 0 ] || failed=1

[ $failed -eq 0 ] && echo "demo-archive: ok" || { echo "demo-archive: FAILED"; exit 1; }
