#!/usr/bin/env bash
# check-imports.sh OBJDUMP PROGRAM: the program imports nothing but KERNEL32.dll and USER32.dll,
# as Loader must.
set -euo pipefail
dlls=$("$1" -p "$2" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'a-z' 'A-Z' | sort -u | tr '\n' ' ')
echo "imports: $dlls"
for name in $dlls; do
    case $name in
        KERNEL32.DLL | USER32.DLL) ;;
        *) echo "unexpected import: $name"; exit 1 ;;
    esac
done
case $dlls in
    *KERNEL32.DLL*) ;;
    *) echo "no imports found in $2"; exit 1 ;;
esac
