#!/usr/bin/env bash
# pad-stream.sh INPUT SIZE OUTPUT: OUTPUT is INPUT followed by random bytes up to SIZE bytes.
# Windows ignores bytes after an executable's image, so the padded probe still runs, and the
# random tail shows any chunk that is lost, repeated or reordered on its way out of a package.
set -euo pipefail
input=$1 size=$2 output=$3
have=$(stat -c %s "$input")
if [ "$have" -gt "$size" ]; then
    echo "pad-stream: $input has $have bytes, more than $size" >&2
    exit 1
fi
cp "$input" "$output.part"
head -c $((size - have)) /dev/urandom >>"$output.part"
mv "$output.part" "$output"
