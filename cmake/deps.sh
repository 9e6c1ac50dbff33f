#!/usr/bin/env bash
# Installs what the build needs and builds liblzma: for the Windows target (the full library for
# tools and tests, a decoder-only one for the deliverables) and for this Linux machine (the
# native qelpack).
# Every step is skipped when its result is already there, so this is cheap to run each time.
# `deps.sh bench` also builds the liblzma 5.4.1 decoder that the benchmarks print for the record.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"
mkdir -p "$deps"

# The liblzma every build links: 5.8.1 from Debian 13's source package. Every 5.8.1 revision
# shares the upstream tarball xz-utils_5.8.1.orig.tar.xz; one with another SHA-256 is refused.
LZMA_VERSION=5.8.1
LZMA_SUITE=trixie
LZMA_TARBALL_SHA256=0b54f79df85912504de0b14aec7971e3f964491af1812d83447005807513cd9e
# The benchmarks' reference: the liblzma of the machine's own Debian release.
REFERENCE_VERSION=5.4.1

# Several build trees share this machine's apt state: one deps.sh at a time changes it.
lock_apt() {
    exec 9>/var/lock/qel-deps-apt.lock
    flock 9
}

need_pkgs=()
for pair in \
    x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix \
    gcc:gcc \
    make:make \
    wine:wine \
    wine64:wine64 \
    wixl:wixl \
    msiinfo:msitools \
    cmake:cmake \
    ninja:ninja-build \
    xvfb-run:xvfb \
    xauth:xauth \
    osslsigncode:osslsigncode openssl:openssl \
    import:imagemagick zip:zip; do
    cmd=${pair%%:*}
    pkg=${pair#*:}
    if ! command -v "$cmd" >/dev/null 2>&1 && ! [ -x "/usr/lib/wine/$cmd" ]; then
        need_pkgs+=("$pkg")
    fi
done
[ -f /usr/src/googletest/CMakeLists.txt ] || need_pkgs+=(googletest)
[ -f /usr/bin/dpkg-source ] || need_pkgs+=(dpkg-dev)
command -v sha256sum >/dev/null 2>&1 || need_pkgs+=(coreutils)
if [ ${#need_pkgs[@]} -gt 0 ]; then
    echo "deps: installing ${need_pkgs[*]}"
    lock_apt
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_pkgs[@]}" \
        >"$deps/apt.log" 2>&1 || { cat "$deps/apt.log"; exit 1; }
fi

# The machine's own Debian release and mirror, as its apt entry names them: the main suite is
# the one without a "-updates", "-security" or "-backports" part.
own_entry() {
    apt-get indextargets --format '$(TARGET_OF) $(IDENTIFIER) $(REPO_URI) $(RELEASE)' |
        awk '$1 == "deb" && $2 == "Packages" && $4 !~ /-/ { print $3, $4; exit }'
}

has_source_entry() {
    apt-get indextargets --format '$(TARGET_OF) $(IDENTIFIER) $(RELEASE)' |
        awk -v suite="$1" '$1 == "deb-src" && $2 == "Sources" && $3 == suite { found = 1 }
                           END { exit !found }'
}

# A deb-src entry for the suite, on the mirror of the machine's own entry, unless one is there.
ensure_source_entry() {
    local suite=$1 uri=$2
    has_source_entry "$suite" && return 0
    echo "deps: adding a deb-src entry for $suite ($uri)"
    local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    {
        echo "Types: deb-src"
        echo "URIs: $uri"
        echo "Suites: $suite"
        echo "Components: main"
        [ -f "$keyring" ] && echo "Signed-By: $keyring"
    } >"/etc/apt/sources.list.d/qel-src-$suite.sources"
    apt-get update -qq
}

# The newest revisions first of the source package xz-utils at the given upstream version.
source_revisions() {
    apt-cache showsrc xz-utils | awk '/^Version:/ { print $2 }' |
        grep -E "^([0-9]+:)?$1-" | sort -Vru
}

# Fetches xz-utils at upstream version $1 from suite $2 into $3: Debian's patched tree when a
# revision's .dsc can be had, the upstream tarball alone otherwise. The tarball must have the
# SHA-256 $4 (empty: whatever the signed .dsc lists). Writes $3/SOURCE, one line on what it is.
fetch_xz() {
    local version=$1 suite=$2 tree=$3 sha256=$4
    local get="$tree.get" tarball="xz-utils_$version.orig.tar.xz" revision="" revisions
    local entry mirror
    entry=$(own_entry)
    [ -n "$entry" ] || { echo "deps: no Debian deb entry found in the apt sources" >&2; exit 1; }
    mirror=${entry% *}
    ensure_source_entry "$suite" "$mirror"
    revisions=$(source_revisions "$version")
    if [ -z "$revisions" ]; then
        apt-get update -qq
        revisions=$(source_revisions "$version")
    fi
    [ -n "$revisions" ] || {
        echo "deps: no xz-utils $version source in the apt sources (suite $suite on $mirror)" >&2
        exit 1
    }

    rm -rf "$get" "$tree"
    mkdir -p "$get"
    # The newest revision's .dsc is sometimes not on the mirror yet; an older one serves, and
    # every revision brings the same upstream tarball.
    for candidate in $revisions; do
        if (cd "$get" && apt-get source --download-only -qq "xz-utils=$candidate") \
            >>"$get.log" 2>&1 && [ -f "$get/xz-utils_${candidate#*:}.dsc" ]; then
            revision=$candidate
            break
        fi
    done
    [ -f "$get/$tarball" ] || { cat "$get.log"; echo "deps: could not fetch $tarball" >&2; exit 1; }
    if [ -n "$sha256" ]; then
        local got
        got=$(sha256sum "$get/$tarball" | cut -d' ' -f1)
        if [ "$got" != "$sha256" ]; then
            echo "deps: refusing $tarball: its SHA-256 is $got, the pinned one is $sha256" >&2
            rm -rf "$get"
            exit 1
        fi
    fi

    if [ -n "$revision" ] &&
        (cd "$get" && dpkg-source -x "xz-utils_${revision#*:}.dsc" tree) >>"$get.log" 2>&1; then
        mv "$get/tree" "$tree"
        echo "Debian xz-utils $revision (patched tree)" >"$tree/SOURCE"
    else
        echo "deps: Debian's patched xz-utils $version tree is not available; building the upstream tarball alone"
        mkdir -p "$get/plain"
        tar -xJf "$get/$tarball" -C "$get/plain" >>"$get.log" 2>&1 || { cat "$get.log"; exit 1; }
        mv "$get/plain"/xz-*/ "$tree"
        echo "upstream $tarball alone (Debian's patches not available)" >"$tree/SOURCE"
    fi
    rm -rf "$get" "$get.log"
}

# The source tree of a version, fetched once; "$tree/SOURCE" marks it complete.
source_tree() {
    local version=$1 suite=$2 sha256=$3
    local tree="$deps/xz-$version"
    if [ ! -f "$tree/SOURCE" ]; then
        echo "deps: fetching xz-utils $version source ($suite)" >&2
        lock_apt
        fetch_xz "$version" "$suite" "$tree" "$sha256" >&2
    fi
    echo "$tree"
}

# Builds liblzma from a source tree into .deps/<name> for a host (native: this machine) with the
# given optimisation; the build's key (source, the configure line) is kept beside it, so a tree
# built from another version or with other options is built again.
build_lzma() {
    local name=$1 src=$2 host=$3 optimise=$4; shift 4
    local prefix="$deps/$name"
    local args=(--prefix="$prefix" --enable-static --disable-shared --disable-threads
        --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo --disable-lzma-links
        --disable-scripts --disable-doc --disable-nls "$@"
        CFLAGS="$optimise -ffunction-sections -fdata-sections")
    if [ "$host" = native ]; then
        args+=(CC=gcc)
    else
        args+=(--host="$host" CC="$host-gcc-posix")
    fi
    local key
    key="$(cat "$src/SOURCE"): ${args[*]}"
    if [ -f "$prefix/lib/liblzma.a" ] && [ "$(cat "$prefix/BUILD-KEY" 2>/dev/null)" = "$key" ]; then
        return 0
    fi
    echo "deps: building liblzma $(basename "$src" | cut -d- -f2) ($name)"
    local bdir="$deps/build-$name"
    rm -rf "$bdir" "$prefix"
    mkdir -p "$bdir"
    (cd "$bdir" && "$src/configure" "${args[@]}" >"$bdir/configure.log" 2>&1 \
        && make -j"$(nproc)" -C src/liblzma >"$bdir/make.log" 2>&1 \
        && make -C src/liblzma install >"$bdir/install.log" 2>&1) \
        || { tail -40 "$bdir"/*.log; exit 1; }
    echo "$key" >"$prefix/BUILD-KEY"
    rm -rf "$bdir"
}

# Trees from before the cache was keyed by version.
rm -rf "$deps/xz-src" "$deps/xz-get" "$deps/xz-get.log"

src=$(source_tree "$LZMA_VERSION" "$LZMA_SUITE" "$LZMA_TARBALL_SHA256")
# The full library for tools and tests. The decoder-only one keeps the deliverables small
# (lzma_raw_decoder pulls in the tables of every decoder it was built with): without
# --enable-small, which turns off the fast LZMA decoder loop, but optimised for size, which
# keeps Loader within 36 KiB and measured as fast as -O2 here (bench/bench-loader.sh shows it).
build_lzma lzma-full "$src" x86_64-w64-mingw32 -O2
build_lzma lzma-small "$src" x86_64-w64-mingw32 -Os \
    --disable-encoders --enable-decoders=lzma1 --enable-checks=crc32
build_lzma lzma-host "$src" native -O2

# Only for the record: a machine whose own release has no 5.4.1 runs the benchmarks without it.
if [ "${1:-}" = bench ]; then
    own=$(own_entry)
    if ref=$(source_tree "$REFERENCE_VERSION" "${own#* }" ""); then
        # As the deliverables were built before 5.8: decoder only, small.
        build_lzma lzma-reference "$ref" x86_64-w64-mingw32 -O2 \
            --disable-encoders --enable-decoders=lzma1 --enable-checks=crc32 --enable-small
    else
        echo "deps: no liblzma $REFERENCE_VERSION from ${own#* }; the benchmarks run without it"
    fi
fi
