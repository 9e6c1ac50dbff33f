#!/usr/bin/env bash
# check-imports.sh OBJDUMP IMAGE [--allow "A.DLL B.DLL"] [--ordinals X.DLL "N N ..."]
#                  [--exports "Name Name ..."]
# Checks what a Windows image takes from other modules and what it offers, from objdump -p:
#   --allow     it imports from at least one of these DLLs and from no other, and delay-loads
#               nothing (names compared without regard to case);
#   --ordinals  it binds X.DLL by exactly these ordinals (decimal) and by no name;
#   --exports   it exports exactly these names.
# Prints what it found; exit status 1 on any difference.
set -euo pipefail
objdump=$1 image=$2
shift 2
dump=$(mktemp)
trap 'rm -f "$dump"' EXIT
"$objdump" -p "$image" >"$dump"
fail=0
upper() { tr 'a-z' 'A-Z'; }
words() { tr ' ' '\n' | sed '/^$/d' | sort "$@" | tr '\n' ' '; }

while [ $# -gt 0 ]; do
    case $1 in
    --allow)
        allowed=" $(echo "$2" | upper) "
        dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' "$dump" | upper | words -u)
        echo "imports: $dlls"
        [ -n "$dlls" ] || { echo "no imports found in $image"; fail=1; }
        for name in $dlls; do
            case $allowed in
            *" $name "*) ;;
            *) echo "unexpected import: $name"; fail=1 ;;
            esac
        done
        delay=$(awk '/Delay Import Directory/ { print $3 }' "$dump")
        if [ -n "$delay" ] && [ "$((16#$delay))" -ne 0 ]; then
            echo "delay-loaded imports found"; fail=1
        fi
        shift 2
        ;;
    --ordinals)
        dll=$(echo "$2" | upper) want=$(echo "$3" | words -n)
        # The DLL's block: "<thunk> <ordinal in hex> <none>" for ordinal imports, a name otherwise.
        block=$(awk -v dll="$dll" '/DLL Name:/ { inside = (toupper($3) == dll); next }
                   inside && NF == 0 && seen { exit }
                   inside && /^[[:space:]]+[0-9a-f]+[[:space:]]/ { seen = 1; print }' "$dump")
        got=$(echo "$block" | awk '$3 == "<none>" { print $2 }' | while read -r hex; do
            echo $((16#$hex)); done | words -n)
        named=$(echo "$block" | awk 'NF && $3 != "<none>"' | wc -l)
        echo "$dll ordinals: $got"
        if [ "$got" != "$want" ] || [ "$named" -ne 0 ]; then
            echo "$dll must be bound by ordinals $want only"
            echo "$block"
            fail=1
        fi
        shift 3
        ;;
    --exports)
        want=$(echo "$2" | words)
        got=$(awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
                   on && /^\t\[/ { print $3 } on && NF == 0 { exit }' "$dump" | tr '\n' ' ' | words)
        echo "exports: $got"
        if [ "$got" != "$want" ]; then
            echo "exports must be exactly $want"; fail=1
        fi
        shift 2
        ;;
    *)
        echo "check-imports.sh: unknown option $1" >&2
        exit 2
        ;;
    esac
done
exit $fail
