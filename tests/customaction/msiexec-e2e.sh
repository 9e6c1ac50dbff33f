#!/usr/bin/env bash
# msiexec-e2e.sh PACKAGES: installs the probe packages with msiexec under Wine, properties on
# the command line, and checks what the probe installer received and that its file is gone;
# a package whose stream the shell cannot start must fail the installation.
set -euo pipefail
packages=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
wine=$here/../../cmake/wine-exec.sh
work=$(mktemp -d "$packages/e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail=0

windows_path() { echo "Z:$1" | tr '/' '\\'; }

# Output of wine goes to files: Wine's helper processes may keep a pipe open.
msiexec() {
    local out=$1
    shift
    local status=0
    "$wine" msiexec "$@" >"$out" 2>&1 </dev/null || status=$?
    echo "$status"
}

check_install() {
    local package=$1 expected=$2
    local log=$work/${package%.msi}.log
    local status
    status=$(QEL_PROBE_LOG=$(windows_path "$log") QEL_PROBE_EXIT=0 \
        msiexec "$work/install.out" /i "$(windows_path "$packages/$package")" /qn \
        'INSTALLDIR=C:\Target\Dir\' 'EXEOPTIONS=/mode:silent /v')
    if [ "$status" != 0 ]; then
        echo "FAIL $package: msiexec /i exited with $status"; cat "$work/install.out"; fail=1
        return
    fi
    if [ ! -f "$log" ]; then
        echo "FAIL $package: the wrapped installer did not run"; fail=1
        return
    fi
    local record command module
    record=$(iconv -f UTF-16LE -t UTF-8 "$log" | tr -d '\r')
    command=$(sed -n 's/^command=//p' <<<"$record")
    module=$(sed -n 's/^module=//p' <<<"$record")
    local want="\"$module\" $expected"
    if [ "$command" != "$want" ]; then
        echo "FAIL $package: command line"; echo "  got:  $command"; echo "  want: $want"; fail=1
    else
        echo "ok   $package: $command"
    fi
    "$wine" winepath -u "$module" >"$work/unix.out" 2>/dev/null </dev/null || true
    local file
    file=$(head -n 1 "$work/unix.out")
    if [ -z "$file" ] || [ -e "$file" ]; then
        echo "FAIL $package: temporary file '$module' still there (unix '$file')"; fail=1
    fi
    temp_folder=$(dirname "$file")
    msiexec "$work/remove.out" /x "$(windows_path "$packages/$package")" /qn >/dev/null
}

# The action's code reaches Windows Installer: the shell's refusal of an empty file fails the
# installation (1603), and the file is deleted all the same.
temp_folder=
# SourceDir is the package's folder; the action drops the final backslash a folder carries.
source_dir=$(windows_path "$packages")
check_install probe.msi " /s:\"$source_dir\" INSTALLDIR=\"C:\\Target\\Dir\" /mode:silent /v"
check_install probe-q.msi "/q /s:\"$source_dir\" INSTALLDIR=\"C:\\Target\\Dir\" /mode:silent /v"
status=$(msiexec "$work/empty.out" /i "$(windows_path "$packages/empty.msi")" /qn)
# wine hands back only the low 8 bits of the exit code: 1603 becomes 67.
if [ "$status" != 67 ]; then
    echo "FAIL empty.msi: msiexec exited with $status, want 1603 (action failed)"; fail=1
elif [ -z "$temp_folder" ] || [ -e "$temp_folder/empty.exe" ]; then
    echo "FAIL empty.msi: '$temp_folder/empty.exe' left behind"; fail=1
else
    echo "ok   empty.msi: installation failed as it should (1603), file removed"
fi
exit $fail
