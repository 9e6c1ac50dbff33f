#!/usr/bin/env bash
# Demo: a Windows Installer package that wraps sample_installer.exe with Morvath, built with
# wixl and installed with msiexec under Wine, once through each export. Prints what the
# wrapped installer received and checks that its temporary copy is gone.
# Run through ./run demo (DIST, BUILD, WINEPREFIX set).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
DIST=${DIST:-$here/../dist}
BUILD=${BUILD:-$here/../build/mingw64}
work=$BUILD/demo-msi
rm -rf "$work"
mkdir -p "$work"
cp "$DIST/Morvath.dll" "$BUILD/samples/msi/sample_installer.exe" "$work/"

windows_path() { echo "Z:$1" | tr '/' '\\'; }

cd "$work"
for entry in RunExeInstall RunExeInstallQ; do
    wixl -a x64 -D Entry=$entry -o "sample-$entry.msi" "$here/msi/sample-package.wxs" \
        >"wixl-$entry.log" 2>&1 || { cat "wixl-$entry.log"; exit 1; }
done
echo "package: sample-RunExeInstall.msi, InstallExe = sample_installer.exe" \
     "($(stat -c %s sample_installer.exe) bytes), InstallName = Sample/Setup"

for entry in RunExeInstall RunExeInstallQ; do
    report=$work/report-$entry.txt
    echo
    echo "--- wine msiexec /i sample-$entry.msi /qn INSTALLDIR=C:\\Sample\\App\\" \
         "\"EXEOPTIONS=/lang:en /log\"   (custom action $entry)"
    status=0
    MORVATH_SAMPLE_REPORT=$(windows_path "$report") wine msiexec /i \
        "$(windows_path "$work/sample-$entry.msi")" /qn 'INSTALLDIR=C:\Sample\App\' \
        'EXEOPTIONS=/lang:en /log' >"msiexec-$entry.log" 2>&1 </dev/null || status=$?
    echo "msiexec exit status: $status"
    if [ ! -f "$report" ]; then
        echo "the wrapped installer did not run"
        exit 1
    fi
    echo "the wrapped installer received:"
    sed 's/^/    /' "$report"
    program=$(sed -n 's/^program: *//p' "$report" | tr -d '\r')
    wine winepath -u "$program" >"winepath.log" 2>/dev/null </dev/null || true
    copy=$(head -n 1 winepath.log)
    if [ -n "$copy" ] && [ ! -e "$copy" ]; then
        echo "temporary copy $program: deleted after the installer ended"
    else
        echo "temporary copy $program: still present"
        exit 1
    fi
    wine msiexec /x "$(windows_path "$work/sample-$entry.msi")" /qn >"remove-$entry.log" 2>&1 \
        </dev/null || true
done
