#!/usr/bin/env bash
# consumer-test.sh BUILD: installs the SDK from the build tree BUILD into a fresh temporary
# prefix, builds tests/consumer against that prefix alone, runs its setup executable under
# Wine and checks what it installed. Then: a changed payload file rebuilds the setup, the setup
# installs through a Windows Installer package, and the package finds qelpack both ways (the
# native one in bin/ when there is one, else qelpack.exe under Wine).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
windows_path() { echo "Z:$1" | tr '/' '\\'; }
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
for file in bin/Loader.exe bin/Morvath.dll bin/qelpack.exe include/qel/archive.h \
    lib/libqel_archive.a lib/libqel_lzma.a lib/cmake/Qel/QelConfig.cmake \
    lib/cmake/Qel/QelConfigVersion.cmake share/qel/toolchain-mingw64.cmake \
    share/qel/morvath-package.wxs share/qel/doc/writing-a-setup.md; do
    [ -f "$prefix/$file" ] || fail "the install lacks $file"
done

# One version: the package's, in the version resources of the three programs.
version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$prefix/lib/cmake/Qel/QelConfigVersion.cmake")
[ -n "$version" ] || fail "no version in QelConfigVersion.cmake"
for program in Loader.exe Morvath.dll qelpack.exe; do
    for field in FileVersion ProductVersion; do
        got=$(x86_64-w64-mingw32-strings -el "$prefix/bin/$program" | grep -A1 -x "$field" | sed -n 2p)
        [ "$got" = "$version.0" ] || fail "$program: $field is '$got', the package is $version"
    done
done

# The project knows only the prefix: a copy outside the source tree.
cp -r "$here" "$work/consumer"
head -c 98304 /dev/urandom >"$work/consumer/payload/data.bin"
configure() {
    cmake -S "$work/consumer" -B "$1" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$prefix/share/qel/toolchain-mingw64.cmake" \
        -DCMAKE_PREFIX_PATH="$prefix" >"$1.configure.log" 2>&1 || { cat "$1.configure.log"; exit 1; }
    grep "Qel::qelpack is" "$1.configure.log"
}
compile() {
    cmake --build "$1" >"$1.build.log" 2>&1 || { cat "$1.build.log"; exit 1; }
}
install_and_check() {
    local target=$work/installed-$2
    local status=0
    wine "$1/consumer-setup.exe" /q "/target:$(windows_path "$target")" >"$work/run.log" 2>&1 \
        </dev/null || status=$?
    [ "$status" -eq 0 ] || fail "the setup exited with $status"
    cmp "$work/consumer/payload/readme.txt" "$target/readme.txt" || fail "readme.txt differs"
    cmp "$work/consumer/payload/data.bin" "$target/app data/data.bin" || fail "data.bin differs"
    [ "$(stat -c %Y "$work/consumer/payload/readme.txt")" = "$(stat -c %Y "$target/readme.txt")" ] \
        || fail "readme.txt lost its time"
    echo "installed: $(cd "$target" && find . -type f | sort | tr '\n' ' ')"
}

configure "$work/build"
# A request for the next major version is refused.
sed "s/find_package(Qel 1.0 /find_package(Qel 2.0 /" "$work/consumer/CMakeLists.txt" >"$work/next.txt"
mkdir -p "$work/next" && cp "$work/next.txt" "$work/next/CMakeLists.txt"
cmake -S "$work/next" -B "$work/next-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$prefix/share/qel/toolchain-mingw64.cmake" \
    -DCMAKE_PREFIX_PATH="$prefix" >"$work/next.log" 2>&1 && fail "Qel 2.0 was accepted from $version"
if [ -x "$prefix/bin/qelpack" ]; then
    grep -q "Qel::qelpack is $prefix/bin/qelpack\$" "$work/build.configure.log" \
        || fail "the native qelpack is in bin/ but not the one used"
else
    grep -q "Qel::qelpack is $prefix/share/qel/qelpack-wine.sh\$" "$work/build.configure.log" \
        || fail "without a native qelpack the Wine wrapper should be used"
fi
compile "$work/build"
install_and_check "$work/build" first

# A changed payload file makes a new setup executable.
sleep 1
printf 'more\n' >>"$work/consumer/payload/data.bin"
compile "$work/build"
grep -q "Setup executable consumer-setup.exe" "$work/build.build.log" || fail "not rebuilt after a payload change"
install_and_check "$work/build" second
compile "$work/build"
grep -q "Setup executable" "$work/build.build.log" && fail "rebuilt with nothing changed"

# The setup wrapped in a package with the SDK's Morvath include, installed by msiexec: the
# template takes the INSTALLDIR that Morvath hands it.
mkdir -p "$work/msi"
cp "$prefix/share/qel/morvath-package.wxi" "$prefix/bin/Morvath.dll" "$work/consumer/product.wxs" \
    "$work/build/consumer-setup.exe" "$work/msi/"
(cd "$work/msi" && wixl -a x64 -D InstallExe=consumer-setup.exe -D Morvath=Morvath.dll \
    -o product.msi product.wxs >wixl.log 2>&1) || { cat "$work/msi/wixl.log"; exit 1; }
status=0
wine msiexec /i "$(windows_path "$work/msi/product.msi")" /qn \
    "INSTALLDIR=$(windows_path "$work/installed-msi")\\" >"$work/msiexec.log" 2>&1 </dev/null || status=$?
[ "$status" -eq 0 ] || fail "msiexec exited with $status"
cmp "$work/consumer/payload/readme.txt" "$work/installed-msi/readme.txt" || fail "the package's setup did not install"
wine msiexec /x "$(windows_path "$work/msi/product.msi")" /qn >/dev/null 2>&1 </dev/null || true
echo "installed through the package: $(cd "$work/installed-msi" && find . -type f | sort | tr '\n' ' ')"

# The other way of finding the tool. With the native qelpack in bin/: without it, the package
# falls back to qelpack.exe under Wine. Without one: a native qelpack in bin/ wins over the
# wrapper; this stand-in notes its call and hands the work to qelpack.exe, which reads the
# absolute Linux paths too (Wine resolves them on Z:).
if [ -x "$prefix/bin/qelpack" ]; then
    mv "$prefix/bin/qelpack" "$work/qelpack.native"
    configure "$work/wrapper"
    grep -q "Qel::qelpack is $prefix/share/qel/qelpack-wine.sh\$" "$work/wrapper.configure.log" \
        || fail "without a native qelpack the Wine wrapper should be used"
    compile "$work/wrapper"
    install_and_check "$work/wrapper" wrapper
    mv "$work/qelpack.native" "$prefix/bin/qelpack"
else
    cat >"$prefix/bin/qelpack" <<STUB
#!/bin/sh
echo native >>"$work/native-calls"
exec "$prefix/share/qel/qelpack-wine.sh" "\$@"
STUB
    chmod +x "$prefix/bin/qelpack"
    configure "$work/native"
    grep -q "Qel::qelpack is $prefix/bin/qelpack\$" "$work/native.configure.log" \
        || fail "a native qelpack in bin/ is not preferred"
    compile "$work/native"
    [ -s "$work/native-calls" ] || fail "the native qelpack was not called"
    install_and_check "$work/native" native
fi
echo "consumer: ok"
