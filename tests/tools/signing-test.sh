#!/usr/bin/env bash
# A setup executable from qelpack signs with osslsigncode and a throwaway self-signed
# certificate, verifies, runs under Wine and hands its library the stored "Arguments"; a tail
# block does not survive signing (the certificate table then ends the file). A Loader or
# library that is already signed loses its certificate table, with one line saying so, and
# every image written has a right checksum.
# Usage: signing-test.sh QELPACK LOADER LIBRARY WORK   (QELPACK: the qelpack program under test)
set -euo pipefail
QELPACK=$1 loader=$2 library=$3 work=$4
. "$(dirname "$0")/qelpack-run.sh"

rm -rf "$work"
mkdir -p "$work"
command -v osslsigncode >/dev/null || fail "osslsigncode is missing (cmake/deps.sh installs it)"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=qel throwaway test signer" \
    -keyout "$work/key.pem" -out "$work/cert.pem" >"$work/openssl.log" 2>&1 \
    || fail "openssl: $(cat "$work/openssl.log")"

sign() {
    osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -n "qel test" \
        -in "$1" -out "$2" >"$work/sign.log" 2>&1 || fail "signing $1: $(cat "$work/sign.log")"
}

# The checksum osslsigncode computes matches the stored one. Newer versions print one "PE
# checksum" line when they agree and "Current ..." and "Calculated PE checksum" lines when not;
# older ones always print the two. osslsigncode leaves the last byte of a file of odd length
# out of its sum, so the tail block below has an even length.
checksum_right() {
    local current calculated
    osslsigncode verify -in "$1" >"$work/verify.log" 2>&1 || true
    current=$(sed -n 's/^Current PE checksum *: *\([0-9A-Fa-f]*\).*/\1/p' "$work/verify.log")
    calculated=$(sed -n 's/^Calculated PE checksum *: *\([0-9A-Fa-f]*\).*/\1/p' "$work/verify.log")
    if [ -n "$current$calculated" ]; then
        [ "$current" = "$calculated" ] || fail "checksum of $1: stored $current, calculated $calculated"
    else
        grep -q "^PE checksum" "$work/verify.log" || fail "no checksum for $1: $(head -5 "$work/verify.log")"
    fi
}

# run_setup EXE REPORT: runs the setup under Wine; the probe library records what it received
# (UTF-16), kept as UTF-8 in REPORT.
run_setup() {
    rm -f "$2" "$2.utf16"
    QEL_PROBE_RECORD="$(winepath -w "$2.utf16")" DISPLAY= "$wine_exec" "$1" /user-arg \
        >"$work/run.out" 2>"$work/run.err" </dev/null || fail "$1 exited $?: $(cat "$work/run.err")"
    [ -s "$2.utf16" ] || fail "$1: the library wrote no report"
    iconv -f UTF-16LE -t UTF-8 "$2.utf16" >"$2"
}

# make_setup OUT LOADER LIBRARY. The second payload takes the setup past 64 KiB: Loader looks for
# a tail block only in a file of that size or more.
make_setup() {
    qelpack_run "$work/setup.out" "$work/setup.err" setup \
        --loader "$(qelpack_path "$2")" --library "$(qelpack_path "$3")" \
        --payload "1=$(qelpack_path "$work/key.pem")" --payload "2=$(qelpack_path "$QELPACK")" \
        --arguments "/stored-in-version" --tail "/stored-tail" \
        -o "$(qelpack_path "$1")"
}

# 1. Sign the finished setup: it verifies and runs with the stored arguments; the tail is gone.
make_setup "$work/setup.exe" "$loader" "$library" || fail "setup: $(cat "$work/setup.err")"
checksum_right "$work/setup.exe"
run_setup "$work/setup.exe" "$work/unsigned.txt"
grep -q "/stored-tail" "$work/unsigned.txt" || fail "the unsigned setup lost its tail: $(cat "$work/unsigned.txt")"
sign "$work/setup.exe" "$work/signed.exe"
osslsigncode verify -CAfile "$work/cert.pem" -in "$work/signed.exe" >"$work/verify.log" 2>&1 \
    || fail "osslsigncode verify: $(cat "$work/verify.log")"
run_setup "$work/signed.exe" "$work/signed.txt"
grep -q "/stored-in-version" "$work/signed.txt" || fail "no stored arguments: $(cat "$work/signed.txt")"
grep -q "/user-arg" "$work/signed.txt" || fail "no user arguments: $(cat "$work/signed.txt")"
! grep -q "/stored-tail" "$work/signed.txt" || fail "a tail block was read behind a signature"

# 2. Signed inputs: their certificate tables go, one line each; the output and the stored
# library have right checksums and no signature; the setup runs.
sign "$loader" "$work/signed-loader.exe"
sign "$library" "$work/signed-library.dll"
make_setup "$work/from-signed.exe" "$work/signed-loader.exe" "$work/signed-library.dll" \
    || fail "setup from signed inputs: $(cat "$work/setup.err")"
for input in signed-loader.exe signed-library.dll; do
    [ "$(grep -c "$input: certificate table removed" "$work/setup.out")" = 1 ] \
        || fail "no line for $input: $(cat "$work/setup.out")"
done
checksum_right "$work/from-signed.exe"
grep -q "No signature found" "$work/verify.log" || fail "from-signed.exe still has a signature"
qelpack_run "$work/extract.out" "$work/extract.err" extract "$(qelpack_path "$work/from-signed.exe")" \
    --section .qelstub --id FFFFFFFFFFFF0010 --out "$(qelpack_path "$work/stored-library.dll")" \
    || fail "extract: $(cat "$work/extract.err")"
checksum_right "$work/stored-library.dll"
grep -q "No signature found" "$work/verify.log" || fail "the stored library still has a signature"
run_setup "$work/from-signed.exe" "$work/from-signed.txt"
grep -q "/stored-in-version" "$work/from-signed.txt" || fail "no stored arguments: $(cat "$work/from-signed.txt")"
# Unsigned inputs get no such line.
make_setup "$work/plain.exe" "$loader" "$library" || fail "setup: $(cat "$work/setup.err")"
! grep -q "certificate table" "$work/setup.out" || fail "a line for unsigned inputs: $(cat "$work/setup.out")"

# 3. Data behind a certificate table cannot be cut off with it: refused.
cp "$work/signed-loader.exe" "$work/odd-loader.exe"
printf 'appended' >>"$work/odd-loader.exe"
make_setup "$work/odd.exe" "$work/odd-loader.exe" "$library" && fail "a Loader with data behind its signature was taken"
grep -q "^error 193" "$work/setup.err" || fail "odd Loader: $(cat "$work/setup.err")"
[ ! -e "$work/odd.exe" ] || fail "odd.exe was written"
echo "ok: signing with $QELPACK"
