#!/usr/bin/env bash
# Builds a setup executable from the setup-library template (stored arguments in the version
# resource and in a tail block, a small payload), runs it quietly under Wine with the user's
# target folder, and prints what it installed and the exit code.
# Environment (set by ./run demo): DIST = dist folder, BUILD = build tree; WINEPREFIX as ./run sets it.
set -euo pipefail

: "${DIST:?}" "${BUILD:?}"
library="$BUILD/samples/setup-library/QelSampleSetup.dll"
work="$BUILD/demo-setup"
rm -rf "$work"
mkdir -p "$work/payload"

win() { winepath -w "$1" 2>/dev/null; }

printf 'Read me first.\n' >"$work/payload/readme.txt"
printf 'product=Sample\nversion=1.0\n' >"$work/payload/product.ini"
# A payload of some size: a tail block is looked for only in files of 64 KiB and more.
cp "$DIST/qelpack.exe" "$work/payload/tool.bin"

echo "-- qelpack setup"
wine "$DIST/qelpack.exe" setup \
    --loader "$(win "$DIST/Loader.exe")" \
    --library "$(win "$library")" \
    --payload "1=$(win "$work/payload/readme.txt")" \
    --payload "2=$(win "$work/payload/product.ini")" \
    --payload "FFFFFFFFFFFF0001=$(win "$work/payload/tool.bin")" \
    --arguments "/product:\"Sample Product\" /file:1=readme.txt" \
    --tail "\"/file:2=config\\product.ini\" /file:FFFFFFFFFFFF0001=bin\\tool.bin" --tail-form utf8 \
    --package-code "{0B5E6A3C-9D21-4F7E-A8B4-3C2D1E0F9A87}" \
    -o "$(win "$work/sample-setup.exe")" >"$work/qelpack.txt" 2>&1 </dev/null
cat "$work/qelpack.txt"

echo "-- the setup executable's sections"
wine "$DIST/qelpack.exe" list "$(win "$work/sample-setup.exe")" --section .qelstub \
    >"$work/stub.txt" 2>&1 </dev/null
echo ".qelstub: $(cat "$work/stub.txt")"

target="$work/installed/Sample Product"
echo "-- running: sample-setup.exe /q \"/target:$(win "$target")\""
status=0
wine "$work/sample-setup.exe" /q "/target:$(win "$target")" >"$work/run.txt" 2>&1 </dev/null || status=$?
echo "exit code: $status"
echo "installed:"
(cd "$target" && find . -type f -printf '  %P  %s bytes\n' | sort)
cmp -s "$work/payload/tool.bin" "$target/bin/tool.bin" && echo "bin/tool.bin: same bytes as its source"
[ "$status" -eq 0 ] || exit 1
