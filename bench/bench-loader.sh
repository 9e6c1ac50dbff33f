#!/usr/bin/env bash
# Loader's benchmark: a setup executable with a setup library of about 24 MiB (reproducible
# content), whole-run wall time and peak working set against a plain liblzma 5.8 program doing
# the same job, alternating in one run with a program that only exits, the reader alone, the
# setup executable made from a Loader with 4 KiB file alignment and, for the record, the plain
# program built with liblzma 5.4.1 (when ./run bench has built it). Medians, min and max.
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
