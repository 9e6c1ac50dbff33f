#!/usr/bin/env bash
# Archive reader benchmark: extraction speed against a plain liblzma loop, and the working set
# for a small entry. Run by ./run bench (DIST, BUILD, WINEPREFIX set).
set -euo pipefail
bench=$BUILD/bench/archive/archive_bench.exe
work=$(mktemp -d "$BUILD/bench-archive.XXXXXX")
trap 'rm -rf "$work"' EXIT
dir=$(winepath -w "$work")
out=$work/output.txt
run() {
    wine "$bench" "$@" >"$out" 2>&1 </dev/null || { cat "$out"; exit 1; }
    cat "$out"
}
run prepare "$dir"
run memory "$dir"
run speed "$dir" "${QEL_BENCH_ROUNDS:-5}"
