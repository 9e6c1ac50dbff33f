#!/usr/bin/env bash
# Installs what the build needs and builds liblzma for the Windows target.
# Every step is skipped when its result is already there, so this is cheap to run each time.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"
mkdir -p "$deps"

need_pkgs=()
for pair in \
    x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix \
    wine:wine \
    wine64:wine64 \
    wixl:wixl \
    msiinfo:msitools \
    cmake:cmake \
    ninja:ninja-build \
    xvfb-run:xvfb \
    xauth:xauth \
    osslsigncode:osslsigncode openssl:openssl; do
    cmd=${pair%%:*}
    pkg=${pair#*:}
    if ! command -v "$cmd" >/dev/null 2>&1 && ! [ -x "/usr/lib/wine/$cmd" ]; then
        need_pkgs+=("$pkg")
    fi
done
[ -f /usr/src/googletest/CMakeLists.txt ] || need_pkgs+=(googletest)
[ -f /usr/bin/dpkg-source ] || need_pkgs+=(dpkg-dev)
if [ ${#need_pkgs[@]} -gt 0 ]; then
    echo "deps: installing ${need_pkgs[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_pkgs[@]}" >"$deps/apt.log" 2>&1 \
        || { cat "$deps/apt.log"; exit 1; }
fi

# liblzma: Debian ships no build for the Windows target, so it is built from Debian's source package.
xz_src="$deps/xz-src"
if [ ! -f "$xz_src/configure" ]; then
    if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        cat >/etc/apt/sources.list.d/debian-src.sources <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
        apt-get update -qq
    fi
    rm -rf "$deps/xz-get"
    mkdir -p "$deps/xz-get"
    (cd "$deps/xz-get" && apt-get source -qq xz-utils >"$deps/xz-get.log" 2>&1) \
        || { cat "$deps/xz-get.log"; exit 1; }
    rm -rf "$xz_src"
    mv "$deps/xz-get"/xz-utils-*/ "$xz_src"
    rm -rf "$deps/xz-get"
fi

# Two builds: the full library for tools and tests, and a decoder-only one that keeps the
# deliverables small (lzma_raw_decoder pulls in the tables of every decoder it was built with).
build_lzma() {
    local name=$1; shift
    local prefix="$deps/$name"
    [ -f "$prefix/lib/liblzma.a" ] && return 0
    echo "deps: building liblzma ($name)"
    local bdir="$deps/build-$name"
    rm -rf "$bdir" "$prefix"
    mkdir -p "$bdir"
    (cd "$bdir" && "$xz_src/configure" --host=x86_64-w64-mingw32 --prefix="$prefix" \
        --enable-static --disable-shared --disable-threads \
        --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo --disable-lzma-links \
        --disable-scripts --disable-doc --disable-nls "$@" \
        CC=x86_64-w64-mingw32-gcc-posix CFLAGS="-O2 -ffunction-sections -fdata-sections" \
        >"$bdir/configure.log" 2>&1 \
        && make -j"$(nproc)" -C src/liblzma >"$bdir/make.log" 2>&1 \
        && make -C src/liblzma install >"$bdir/install.log" 2>&1) \
        || { tail -40 "$bdir"/*.log; exit 1; }
    rm -rf "$bdir"
}
build_lzma lzma-full
build_lzma lzma-small --disable-encoders --enable-decoders=lzma1 --enable-checks=crc32 --enable-small
