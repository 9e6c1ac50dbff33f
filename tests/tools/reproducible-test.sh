#!/usr/bin/env bash
# With SOURCE_DATE_EPOCH set, qelpack writes the same archive and setup executable from the
# same inputs in another folder, seconds later; one changed payload byte changes the output.
# Without it, two runs differ (fresh check words, lead and package code).
# Usage: reproducible-test.sh QELPACK LOADER LIBRARY PAYLOAD WORK
#   QELPACK: the qelpack program under test (qelpack.exe runs under Wine)
#   PAYLOAD: a file of some size to pack beside the small ones
set -euo pipefail
QELPACK=$1 loader=$2 library=$3 big=$4 work=$5
. "$(dirname "$0")/qelpack-run.sh"

epoch=1700000000
epoch_text="2023-11-14 22:13:20"
rm -rf "$work"
mkdir -p "$work"

# make_inputs DIR: the demo setup's Loader, library and payload, files written now (later
# than the epoch).
make_inputs() {
    mkdir -p "$1/payload"
    cp "$loader" "$1/Loader.exe"
    # A link time stamp later than the epoch, whatever the linker wrote: 1800000000.
    printf '\x00\xd2\x49\x6b' | dd of="$1/Loader.exe" bs=1 conv=notrunc status=none \
        seek=$(($(od -An -tu4 -j60 -N4 "$loader") + 8))
    cp "$library" "$1/library.dll"
    printf 'Read me first.\n' >"$1/payload/readme.txt"
    printf 'product=Sample\nversion=1.0\n' >"$1/payload/product.ini"
    cp "$big" "$1/payload/tool.bin"
}

# build DIR: an archive and a setup executable from DIR's payload, run from inside DIR.
build() {
    local dir=$1 p=$1/payload
    (cd "$dir" && qelpack_run "$dir/create.out" "$dir/create.err" create "$(qelpack_path "$dir/payload.qel")" \
        --entry "1=$(qelpack_path "$p/readme.txt")" --entry "2=$(qelpack_path "$p/product.ini")" \
        --entry "FFFFFFFFFFFF0001=$(qelpack_path "$p/tool.bin")") \
        || fail "create in $dir: $(cat "$dir/create.err")"
    (cd "$dir" && qelpack_run "$dir/setup.out" "$dir/setup.err" setup \
        --loader "$(qelpack_path "$dir/Loader.exe")" --library "$(qelpack_path "$dir/library.dll")" \
        --payload "1=$(qelpack_path "$p/readme.txt")" --payload "2=$(qelpack_path "$p/product.ini")" \
        --payload "FFFFFFFFFFFF0001=$(qelpack_path "$p/tool.bin")" \
        --arguments "/stored-in-version" --tail "/stored-in-tail" --tail-form utf8 \
        -o "$(qelpack_path "$dir/setup.exe")") \
        || fail "setup in $dir: $(cat "$dir/setup.err")"
}

# same A B: byte-identical, or the first differing offset.
same() {
    cmp "$1" "$2" >"$work/cmp.txt" 2>&1 || fail "$1 and $2 differ: $(cat "$work/cmp.txt")"
}
differ() {
    ! cmp -s "$1" "$2" || fail "$1 and $2 are identical"
}

export SOURCE_DATE_EPOCH=$epoch
make_inputs "$work/one"
build "$work/one"
sleep 2
make_inputs "$work/two"
build "$work/two"
same "$work/one/payload.qel" "$work/two/payload.qel"
same "$work/one/setup.exe" "$work/two/setup.exe"
# The derived package code is printed like a given one.
[ "$(sed 's/^.*: package code //' "$work/one/setup.out")" = \
  "$(sed 's/^.*: package code //' "$work/two/setup.out")" ] || fail "package codes differ"

# The PE time stamp is lowered to the epoch.
pe_stamp() { od -An -tu4 -j$(($(od -An -tu4 -j60 -N4 "$1") + 8)) -N4 "$1" | tr -d ' '; }
[ "$(pe_stamp "$work/one/Loader.exe")" = 1800000000 ] || fail "Loader.exe's stamp was not set"
[ "$(pe_stamp "$work/one/setup.exe")" = "$epoch" ] || fail "PE time stamp $(pe_stamp "$work/one/setup.exe")"

# Entry times later than the epoch are stored as the epoch.
qelpack_run "$work/list.out" "$work/list.err" list "$(qelpack_path "$work/one/setup.exe")" --section .qelarch \
    || fail "list: $(cat "$work/list.err")"
[ "$(grep -c " $epoch_text " "$work/list.out")" = 3 ] || fail "entry times not at the epoch: $(cat "$work/list.out")"
qelpack_run "$work/list.out" "$work/list.err" list "$(qelpack_path "$work/one/setup.exe")" --section .qelstub \
    || fail "list: $(cat "$work/list.err")"
grep -q " $epoch_text " "$work/list.out" || fail "library time not at the epoch: $(cat "$work/list.out")"

# One payload byte changed: another archive with another Check1, still a valid one.
make_inputs "$work/three"
printf 'Read me first!\n' >"$work/three/payload/readme.txt"
build "$work/three"
differ "$work/one/payload.qel" "$work/three/payload.qel"
differ "$work/one/setup.exe" "$work/three/setup.exe"
[ "$(od -An -tx4 -j64 -N4 "$work/one/payload.qel")" != "$(od -An -tx4 -j64 -N4 "$work/three/payload.qel")" ] \
    || fail "Check1 is the same for different contents"
qelpack_run "$work/verify.out" "$work/verify.err" verify "$(qelpack_path "$work/three/payload.qel")" \
    || fail "verify of the changed archive: $(cat "$work/verify.err")"
[ "$(sed 's/^.*: package code //' "$work/one/setup.out")" != \
  "$(sed 's/^.*: package code //' "$work/three/setup.out")" ] || fail "package code did not change"

# Without the variable: fresh values each run, as before.
unset SOURCE_DATE_EPOCH
build "$work/one"
cp "$work/one/payload.qel" "$work/one/first.qel"
cp "$work/one/setup.exe" "$work/one/first.exe"
build "$work/one"
differ "$work/one/first.qel" "$work/one/payload.qel"
differ "$work/one/first.exe" "$work/one/setup.exe"

# A malformed epoch is refused, not ignored.
SOURCE_DATE_EPOCH=yesterday qelpack_run "$work/bad.out" "$work/bad.err" create \
    "$(qelpack_path "$work/bad.qel")" --entry "1=$(qelpack_path "$work/one/payload/readme.txt")" \
    && fail "SOURCE_DATE_EPOCH=yesterday accepted"
grep -q SOURCE_DATE_EPOCH "$work/bad.err" || fail "no message for a malformed epoch: $(cat "$work/bad.err")"
echo "ok: reproducible with $QELPACK"
