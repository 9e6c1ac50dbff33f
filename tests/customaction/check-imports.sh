#!/usr/bin/env bash
# check-imports.sh OBJDUMP Morvath.dll: the library imports only kernel32, user32, shell32,
# advapi32 and msi.dll, msi.dll by the expected ordinals and by no name, and exports exactly
# RunExeInstall and RunExeInstallQ by their plain names.
set -euo pipefail
objdump=$1 dll=$2
dump=$(mktemp)
trap 'rm -f "$dump"' EXIT
"$objdump" -p "$dll" >"$dump"
fail=0

dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' "$dump" | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
for name in $dlls; do
    case $name in
        kernel32.dll | user32.dll | shell32.dll | advapi32.dll | msi.dll) ;;
        *) echo "unexpected import: $name"; fail=1 ;;
    esac
done
echo "imports: $dlls"

# The msi.dll block: "<thunk> <ordinal in hex> <none>" for ordinal imports, a name otherwise.
msi=$(awk '/DLL Name:/ { inmsi = (tolower($3) == "msi.dll"); next }
           inmsi && NF == 0 && seen { exit }
           inmsi && /^[[:space:]]+[0-9a-f]+[[:space:]]/ { seen = 1; print }' "$dump")
ordinals=$(echo "$msi" | awk '$3 == "<none>" { print $2 }' | while read -r hex; do
    echo $((16#$hex)); done | sort -n | tr '\n' ' ')
named=$(echo "$msi" | awk '$3 != "<none>"' | wc -l)
echo "msi.dll ordinals: $ordinals"
if [ "$ordinals" != "8 32 49 74 120 159 160 " ] || [ "$named" -ne 0 ]; then
    echo "msi.dll must be bound by ordinals 8 32 49 74 120 159 160 only"
    echo "$msi"
    fail=1
fi

exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
               on && /^\t\[/ { print $3 } on && NF == 0 { exit }' "$dump" | sort | tr '\n' ' ')
echo "exports: $exports"
if [ "$exports" != "RunExeInstall RunExeInstallQ " ]; then
    echo "exports must be exactly RunExeInstall and RunExeInstallQ"
    fail=1
fi
exit $fail
