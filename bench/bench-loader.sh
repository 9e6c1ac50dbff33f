#!/usr/bin/env bash
# Loader's benchmark: a setup executable with a setup library of about 24 MiB (reproducible
# content), whole-run wall time against a program that only exits and against the reader alone
# extracting the same stub archive, alternating in one run; and the peak working sets.
# Run through ./run bench (DIST, BUILD, WINEPREFIX set).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BUILD=${BUILD:-$here/../build/mingw64}
work=$BUILD/bench-loader
mkdir -p "$work"
windows_path() { echo "Z:$1" | tr '/' '\\'; }

wine "$BUILD/bench/loader/bench_loader.exe" "$(windows_path "$work")" "${QEL_BENCH_ROUNDS:-15}" \
    >"$work/bench.out" 2>&1 </dev/null || { cat "$work/bench.out"; exit 1; }
cat "$work/bench.out"
