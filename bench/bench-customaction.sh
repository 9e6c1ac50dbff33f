#!/usr/bin/env bash
# Streams a 64 MiB InstallExe row through RunExeInstall and, in the same run, copies the same
# row with a plain MsiRecordReadStream + WriteFile loop; prints both and the ratio, and what
# the action's check of its copy (read back and keyed digest) costs alone.
# The row is the test probe installer padded to 64 MiB: it exits at once.
# Run through ./run bench (DIST, BUILD, WINEPREFIX set).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
DIST=${DIST:-$here/../dist}
BUILD=${BUILD:-$here/../build/mingw64}
work=$BUILD/bench-customaction
mkdir -p "$work"
cd "$work"

windows_path() { echo "Z:$1" | tr '/' '\\'; }

if [ ! -f big.msi ] || [ "$BUILD/tests/customaction/probe_installer.exe" -nt big.msi ] \
    || [ "$DIST/Morvath.dll" -nt big.msi ]; then
    cp "$DIST/Morvath.dll" Morvath.dll
    bash "$here/../tests/customaction/pad-stream.sh" \
        "$BUILD/tests/customaction/probe_installer.exe" $((64 * 1024 * 1024)) big.exe
    wixl -a x64 -D Row=InstallExe -D Exe=big.exe -D Entry=RunExeInstall -D Name=bench \
        -o big.msi "$here/../tests/customaction/probe-package.wxs" >wixl.log 2>&1 \
        || { cat wixl.log; exit 1; }
    rm -f big.exe
fi

wine "$BUILD/bench/customaction/bench_customaction.exe" "$(windows_path "$work/big.msi")" \
    "$(windows_path "$DIST/Morvath.dll")" 5 >bench.out 2>&1 </dev/null || { cat bench.out; exit 1; }
cat bench.out
