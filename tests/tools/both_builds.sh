#!/usr/bin/env bash
# One table of qelpack command lines, run against both builds: qelpack.exe under Wine and the
# native Linux qelpack. For every row both must exit as the row says (the Windows code N under
# Wine, whose status keeps its low 8 bits; 0, 1 for a failure, 2 for a usage error natively),
# print the same standard output, and start their error line with the row's text (the whole
# error output must match where qelpack words the message itself). Then both builds pack the
# same inputs with SOURCE_DATE_EPOCH set, and the archives and setup executables must be the
# same bytes, every one of them.
#
# usage: both_builds.sh QELPACK.EXE NATIVE_QELPACK LOADER.EXE PROBE.DLL
set -uo pipefail

windows=$1 native=$2 loader=$3 probe=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Wine takes the arguments' bytes as UTF-8 only in a UTF-8 locale.
export LC_ALL=C.UTF-8

printf 'hello' >text.txt
chmod a-w text.txt
: >empty.bin
head -c 200000 /dev/urandom >noise.bin
cp "$loader" Loader.exe
cp "$probe" probe.dll
printf 'not a program\n' >notdll.dll

failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# run BUILD ARGS...: sets status, out, err.
run() {
    local build=$1
    shift
    if [ "$build" = windows ]; then
        wine "$windows" "$@" >out.txt 2>err.txt </dev/null
    else
        "$native" "$@" >out.txt 2>err.txt </dev/null
    fi
    status=$?
    out=$(cat out.txt)
    err=$(cat err.txt)
}

guid='{0B5E6A3C-9D21-4F7E-A8B4-3C2D1E0F9A87}'
S="--package-code;$guid;--level;0"
setup="setup;--loader;Loader.exe;--library;probe.dll;$S"

# code|own|text|arguments, separated by ";". The error output must start with the text (none
# when it is empty); own: 1 when qelpack words the whole message itself, so that both builds
# must print exactly the same (elsewhere the system's text follows the file name).
cases=(
    "0|1||create;a.qa;--entry;1=text.txt;--entry;2=empty.bin;--entry;3=Loader.exe"
    "0|1||list;a.qa"
    "0|1||verify;a.qa"
    "0|1||extract;a.qa;--id;3;--out;copy.exe"
    "0|1||--version"
    "0|1||$setup;-o;s.exe;--payload;5=noise.bin;--arguments;/?;--tail;/t"
    "0|1||list;s.exe;--section;.qelarch"
    "2|0|error 2: missing.qa: |list;missing.qa"
    "2|0|error 2: --entry missing.txt: |create;b.qa;--entry;1=missing.txt"
    "30|1|error 30: a.qa: no entry with id 99|extract;a.qa;--id;99;--out;x.bin"
    "13|0|error 13: a.qa: |list;a.qa;--offset;5"
    "193|1|error 193: a.qa: not a 64-bit PE image, so it has no section .qelstub|list;a.qa;--section;.qelstub"
    "1168|1|error 1168: s.exe: no section .qelnone|list;s.exe;--section;.qelnone"
    "87|1|error 87: text.txt: is the same file as the entry|create;text.txt;--entry;1=./text.txt"
    "87|1|error 87: a.qa: is the same file as the archive|extract;a.qa;--id;1;--out;a.qa"
    "193|1|error 193: notdll.dll: not a 64-bit PE image|setup;--loader;Loader.exe;--library;notdll.dll;$S;-o;b.exe"
    "193|1|error 193: Loader.exe: not a DLL|setup;--loader;Loader.exe;--library;Loader.exe;$S;-o;b.exe"
    "193|1|error 193: s.exe: already a setup executable (it has a .qelstub section)|setup;--loader;s.exe;--library;probe.dll;$S;-o;b.exe"
    "13|1|error 13: --tail: holds |$setup;-o;b.exe;--tail-form;wide;--tail;a<|b"
    "87|1|qelpack: bad value for --props: \"FF\"|create;b.qa;--entry;1=text.txt;--props;FF"
    "87|1|qelpack: --dict given twice|create;b.qa;--entry;1=text.txt;--dict;1;--dict;1"
    "87|1|qelpack: --payload: entry id 01 given twice|$setup;-o;b.exe;--payload;1=text.txt;--payload;01=text.txt"
    "87|1|qelpack: bad value for --package-code|setup;--loader;Loader.exe;--library;probe.dll;-o;b.exe;--package-code;{0B5E6A3C-9D21-4F7E-A8B4-3C2D1E0F9A8７}"
    "87|1|qelpack: -o given twice|$setup;-o;b.exe;-o;c.exe"
    "87|1|qelpack: unknown option for list: --help|list;a.qa;--help"
    "87|1|qelpack: unknown command \"bogus\"|bogus"
    "87|1|qelpack: list takes exactly one file name|list;a.qa;b.qa"
    "87|1|qelpack: bad value for --offset: \"-5\"|list;a.qa;--offset;-5"
    "87|1|qelpack: --offset and --section|list;a.qa;--offset;0;--section;.qelstub"
    "87|1|qelpack: bad value for --id: \"1G\"|extract;a.qa;--id;1G;--out;x.bin"
    "87|1|qelpack: extract needs --out|extract;a.qa;--id;1"
    "87|1|qelpack: bad value for --entry: \"1\"|create;b.qa;--entry;1"
    "87|1|qelpack: --entry: entry id 01 given twice|create;b.qa;--entry;1=text.txt;--entry;01=empty.bin"
    "87|1|qelpack: bad value for --dict: \"4294967295\"|create;b.qa;--entry;1=text.txt;--dict;4294967295"
    "87|1|qelpack: setup needs -o|setup;--loader;Loader.exe;--library;probe.dll"
    "87|1|qelpack: setup takes no file name|$setup;-o;b.exe;extra.exe"
    "87|1|qelpack: bad value for --tail-form: \"klingon\"|$setup;-o;b.exe;--tail-form;klingon;--tail;x"
    "87|1|qelpack: bad value for --level: \"10\"|setup;--loader;Loader.exe;--library;probe.dll;-o;b.exe;--level;10"
    "87|1|qelpack: bad value for --level: \"5x\"|create;b.qa;--entry;1=text.txt;--level;5x"
    "87|1|qelpack: --quiet given twice|create;b.qa;--entry;1=text.txt;--quiet;--quiet"
    "0|1||create;q.qa;--entry;1=text.txt;--level;9e;--quiet"
    "87|1|qelpack: --version takes no further arguments|--version;1"
)

for row in "${cases[@]}"; do
    IFS='|' read -r code own text line <<<"$row"
    IFS=';' read -r -a args <<<"$line"
    run windows "${args[@]}"
    w_status=$status w_out=$out w_err=$err
    rm -f b.qa b.exe c.exe x.bin
    run native "${args[@]}"
    n_status=$status n_out=$out n_err=$err
    rm -f b.qa b.exe c.exe x.bin
    what="qelpack ${args[*]}"
    [ "$w_status" -eq $((code & 255)) ] || fail "$what: Windows build exit $w_status, want $code: $w_err"
    want=0
    [ "$code" -ne 0 ] && want=1
    [[ "$text" == "qelpack: "* ]] && want=2
    [ "$n_status" -eq "$want" ] || fail "$what: native exit $n_status, want $want: $n_err"
    [ "$w_out" = "$n_out" ] || fail "$what: standard output differs: [$w_out] [$n_out]"
    for err in "$w_err" "$n_err"; do
        if [ -n "$text" ]; then
            [[ "$err" == "$text"* ]] || fail "$what: error output [$err], want [$text...]"
        else
            [ -z "$err" ] || fail "$what: error output [$err], want none"
        fi
    done
    [ "$own" = 0 ] || [ "$w_err" = "$n_err" ] || fail "$what: error output differs: [$w_err] [$n_err]"
done

# A failed run leaves the file it would have replaced as it was, and no temporary file.
head -c $(($(stat -c %s a.qa) / 2)) a.qa >cut.qa
for build in windows native; do
    for line in "create;keep.bin;--entry;1=text.txt;--entry;2=missing.txt" \
        "extract;cut.qa;--id;3;--out;keep.bin" "extract;a.qa;--id;77;--out;keep.bin" \
        "setup;--loader;Loader.exe;--library;text.txt;$S;-o;keep.bin"; do
        IFS=';' read -r -a args <<<"$line"
        printf 'keep me' >keep.bin
        run "$build" "${args[@]}"
        [ "$status" -ne 0 ] || fail "$build qelpack ${args[*]}: succeeded"
        [ "$(cat keep.bin)" = "keep me" ] || fail "$build qelpack ${args[*]}: keep.bin changed"
        ! ls qpk*.tmp >/dev/null 2>&1 || fail "$build qelpack ${args[*]}: left $(ls qpk*.tmp)"
        rm -f qpk*.tmp
    done
done

# With SOURCE_DATE_EPOCH set nothing is drawn from the clock or the process, so the two builds
# must write the same bytes: Lead, check words, package code and checksum included.
export SOURCE_DATE_EPOCH=1700000000

# same_bytes A B: the same size and the same bytes.
same_bytes() {
    local a=$1 b=$2
    [ -s "$a" ] && [ -s "$b" ] || { fail "$a or $b was not written"; return; }
    cmp -s "$a" "$b" || fail "$a and $b differ: $(cmp -l "$a" "$b" | head -5 | tr '\n' ' ')"
}

pack=(create p.qa --entry 1=text.txt --entry 2=noise.bin --entry 3=Loader.exe --entry 4=empty.bin)
run windows "${pack[@]}" && mv p.qa p-windows.qa
run native "${pack[@]}" && mv p.qa p-native.qa
same_bytes p-windows.qa p-native.qa

make=(setup --loader Loader.exe --library probe.dll --package-code "$guid" --level 0 --payload 5=noise.bin --payload 6=text.txt --arguments "/a 😀" --tail-form wide --tail "/t 😀 x" -o p.exe)
run windows "${make[@]}" && mv p.exe p-windows.exe
run native "${make[@]}" && mv p.exe p-native.exe
same_bytes p-windows.exe p-native.exe

# Without --package-code the code is derived from the executable, the same on both builds.
derive=(setup --loader Loader.exe --library probe.dll --level 1e --payload 5=noise.bin --tail /t -o d.exe)
run windows "${derive[@]}" && mv d.exe d-windows.exe && w_out=$out
run native "${derive[@]}" && mv d.exe d-native.exe
same_bytes d-windows.exe d-native.exe
[ "$w_out" = "$out" ] || fail "derived package codes differ: [$w_out] [$out]"

[ $failed -eq 0 ] && echo "both builds agree on ${#cases[@]} command lines and on the bytes they write"
exit $failed
