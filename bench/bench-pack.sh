#!/usr/bin/env bash
# Packing benchmark: about 100 MiB of real DLLs from the Wine prefix, packed by each qelpack
# build (qelpack.exe under Wine; the native dist/qelpack when there is one) and by xz with the
# same LZMA1 settings (raw stream, 64 MiB dictionary, lc 3, lp 0, pb 2). One run each,
# alternating, at the default level; then the time and size of every level.
# Run by ./run bench (DIST, BUILD, WINEPREFIX set). QEL_BENCH_PACK_LEVELS picks the levels
# (default "0 1 2 3 4 5 6 7 8 9 6e"; with the dictionary fixed at 64 MiB, 7 to 9 pack like 6,
# since liblzma's presets 6 to 9 differ only in their dictionary, and 9e like 6e).
set -euo pipefail
: "${DIST:?}" "${BUILD:?}" "${WINEPREFIX:?}"
levels=${QEL_BENCH_PACK_LEVELS:-0 1 2 3 4 5 6 7 8 9 6e}
work=$(mktemp -d "$BUILD/bench-pack.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in"

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
seconds() { calc "$2 - $1"; }

# The inputs: DLLs of the prefix in name order, copied under short names, up to 100 MiB.
limit=$((100 * 1024 * 1024))
total=0
count=0
entries=()
native_entries=()
for dll in $(ls "$WINEPREFIX/drive_c/windows/system32/"*.dll | LC_ALL=C sort); do
    [ -f "$dll" ] || continue
    count=$((count + 1))
    name=$(printf '%04d.dll' "$count")
    cp "$dll" "$work/in/$name"
    total=$((total + $(stat -c %s "$dll")))
    entries+=(--entry "$(printf '%X' "$count")=$(winepath -w "$work/in/$name")")
    native_entries+=(--entry "$(printf '%X' "$count")=$work/in/$name")
    [ "$total" -ge "$limit" ] && break
done
cat "$work/in/"*.dll >"$work/all.bin"
printf 'input: %d DLLs, %d bytes (%.1f MiB)\n' "$count" "$total" "$(calc "$total / 1048576")"


# pack TOOL LEVEL OUT: one timed run; prints "seconds size".
pack() {
    local tool=$1 level=$2 out=$3 start end
    start=$(now)
    case "$tool" in
        windows) wine "$DIST/qelpack.exe" create "$(winepath -w "$out")" --level "$level" --quiet \
                     "${entries[@]}" >"$work/log" 2>&1 </dev/null ;;
        native) "$DIST/qelpack" create "$out" --level "$level" --quiet "${native_entries[@]}" \
                    >"$work/log" 2>&1 </dev/null ;;
        xz) xz -T1 --format=raw --lzma1="preset=$level,dict=64MiB,lc=3,lp=0,pb=2" -c \
                <"$work/all.bin" >"$out" 2>"$work/log" ;;
    esac || { cat "$work/log"; exit 1; }
    end=$(now)
    printf '%.2f %d\n' "$(seconds "$start" "$end")" "$(stat -c %s "$out")"
}

tools=(windows)
[ -x "$DIST/qelpack" ] && tools+=(native)
tools+=(xz)

echo "default level (6), one run each, alternating:"
declare -A time size
for tool in "${tools[@]}"; do
    read -r time[$tool] size[$tool] < <(pack "$tool" 6 "$work/out.$tool")
    printf '  %-8s %8.2f s %12d bytes\n' "$tool" "${time[$tool]}" "${size[$tool]}"
done
for tool in "${tools[@]}"; do
    [ "$tool" = xz ] && continue
    time_ratio=$(calc "${time[$tool]} / ${time[xz]}")
    size_ratio=$(calc "${size[$tool]} / ${size[xz]}")
    verdict=within
    if awk "BEGIN { exit !($time_ratio > 1.05 || $size_ratio > 1.05) }"; then verdict=OVER; fi
    printf '  %s / xz: time %.3f, size %.4f (%s the 1.05 goal)\n' "$tool" "$time_ratio" "$size_ratio" "$verdict"
done

echo "every level (time s, size bytes), one run each, alternating:"
printf '  %-6s' level
for tool in "${tools[@]}"; do printf ' %20s' "$tool"; done
echo
for level in $levels; do
    printf '  %-6s' "$level"
    for tool in "${tools[@]}"; do
        read -r t s < <(pack "$tool" "$level" "$work/out.$tool")
        printf ' %8.2f %11d' "$t" "$s"
    done
    echo
done
