#!/usr/bin/env bash
# Packing levels and the progress line of create and setup.
# Usage: levels-test.sh QELPACK LOADER LIBRARY PAYLOAD WORK   (QELPACK: the program under test)
set -euo pipefail
QELPACK=$1 loader=$2 library=$3 big=$4 work=$5
. "$(dirname "$0")/qelpack-run.sh"

rm -rf "$work"
mkdir -p "$work"
input=$(qelpack_path "$big")

# properties FILE: the five properties bytes at offset 72, in hex.
properties() { od -An -tx1 -j72 -N5 "$1" | tr -d ' \n'; }

# create NAME ARGS...: an archive of the payload with these options; verified afterwards.
create() {
    local name=$1
    shift
    qelpack_run "$work/$name.out" "$work/$name.err" create "$(qelpack_path "$work/$name.qel")" \
        --entry "1=$input" "$@" || fail "create $*: $(cat "$work/$name.err")"
    [ ! -s "$work/$name.err" ] || fail "create $* wrote to a file on standard error: $(cat "$work/$name.err")"
    qelpack_run "$work/verify.out" "$work/verify.err" verify "$(qelpack_path "$work/$name.qel")" \
        || fail "verify after create $*: $(cat "$work/verify.err")"
}

# Levels change the encoder's effort, never the stored properties or dictionary.
create default
create level0 --level 0
create level9 --level 9
create level9e --level 9e
for name in default level0 level9 level9e; do
    [ "$(properties "$work/$name.qel")" = 5d00000004 ] \
        || fail "$name: properties $(properties "$work/$name.qel"), want 5d00000004"
done
# Check words and lead are fresh in every run; the streams behind them tell the levels apart.
stream() { tail -c +78 "$1"; }
cmp -s <(stream "$work/level0.qel") <(stream "$work/level9.qel") && fail "--level 0 and --level 9 wrote the same stream"
cmp -s <(stream "$work/level9.qel") <(stream "$work/level9e.qel") && fail "--level 9e wrote what --level 9 wrote"
create level6 --level 6
cmp -s <(stream "$work/default.qel") <(stream "$work/level6.qel") || fail "--level 6 is not the default"
create level5 --level 5
cmp -s <(stream "$work/default.qel") <(stream "$work/level5.qel") && fail "--level 5 wrote the default stream"
# --props and --dict still decide, whatever the level.
create tuned --level 2 --props 5E --dict 1048576
[ "$(properties "$work/tuned.qel")" = 5e00001000 ] || fail "tuned: properties $(properties "$work/tuned.qel")"

# Malformed levels are usage errors, in create and setup alike.
for level in 10 e 5x 6E -1 "" " 6"; do
    qelpack_run "$work/bad.out" "$work/bad.err" create "$(qelpack_path "$work/bad.qel")" \
        --entry "1=$input" --level "$level" && fail "create --level \"$level\" accepted"
    grep -q -- "--level" "$work/bad.err" || fail "create --level \"$level\": $(cat "$work/bad.err")"
    qelpack_run "$work/bad.out" "$work/bad.err" setup --loader "$(qelpack_path "$loader")" \
        --library "$(qelpack_path "$library")" --level "$level" -o "$(qelpack_path "$work/bad.exe")" \
        && fail "setup --level \"$level\" accepted"
    grep -q -- "--level" "$work/bad.err" || fail "setup --level \"$level\": $(cat "$work/bad.err")"
done

# setup takes a level, and writes nothing on standard error to a file.
qelpack_run "$work/setup.out" "$work/setup.err" setup --loader "$(qelpack_path "$loader")" \
    --library "$(qelpack_path "$library")" --payload "1=$input" --level 1 \
    -o "$(qelpack_path "$work/setup.exe")" || fail "setup --level 1: $(cat "$work/setup.err")"
[ ! -s "$work/setup.err" ] || fail "setup wrote to a file on standard error: $(cat "$work/setup.err")"

# On a terminal: the progress line, rewritten in place with a carriage return; --quiet: none.
# The payload is large enough for packing to last past the first redraw.
for copy in 1 2 3 4 5 6 7 8; do cat "$big"; done >"$work/large.bin"
large=$(qelpack_path "$work/large.bin")
qelpack_on_terminal "$work/terminal.txt" create "$(qelpack_path "$work/terminal.qel")" --entry "1=$large" \
    || fail "create on a terminal: $(cat "$work/terminal.txt")"
# Wine's console draws through terminal escapes, character by character: read it without them.
plain() { sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$1"; }
plain "$work/terminal.txt" >"$work/terminal.plain"
grep -aq "%" "$work/terminal.plain" && grep -aq "MiB/s" "$work/terminal.plain" && grep -aq "left" "$work/terminal.plain" \
    || fail "no progress line on a terminal: $(cat -A "$work/terminal.txt" | head -c 600)"
grep -aq $'\r' "$work/terminal.txt" || fail "the progress line is not rewritten in place"
qelpack_on_terminal "$work/setup-terminal.txt" setup --loader "$(qelpack_path "$loader")" \
    --library "$(qelpack_path "$library")" --payload "1=$large" -o "$(qelpack_path "$work/terminal.exe")" \
    || fail "setup on a terminal: $(cat "$work/setup-terminal.txt")"
plain "$work/setup-terminal.txt" | grep -aq "MiB/s" || fail "no progress line from setup on a terminal"
for command in create setup; do
    if [ $command = create ]; then
        set -- create "$(qelpack_path "$work/quiet.qel")" --entry "1=$large" --quiet
    else
        set -- setup --loader "$(qelpack_path "$loader")" --library "$(qelpack_path "$library")" \
            --payload "1=$large" --quiet -o "$(qelpack_path "$work/quiet.exe")"
    fi
    qelpack_on_terminal "$work/quiet.txt" "$@" || fail "$command --quiet: $(cat "$work/quiet.txt")"
    ! plain "$work/quiet.txt" | grep -aq "packing" || fail "$command --quiet showed progress"
done
echo "ok: levels and progress with $QELPACK"
