# Sourced by the qelpack script tests: runs the qelpack program under test, the Windows build
# (a path ending in .exe, run under Wine) or a native one, with file arguments in its own form.
#   QELPACK=<program>; qelpack_run ARGS... ; qelpack_path FILE
# Output goes to files, never a pipe: Wine's helper processes would hold a pipe open.
here_tools=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
wine_exec="$here_tools/../../cmake/wine-exec.sh"

qelpack_path() {
    case "$QELPACK" in
        *.exe) winepath -w "$1" 2>/dev/null ;;
        *) printf '%s\n' "$1" ;;
    esac
}

# qelpack_run OUT ERR ARGS...: the exit status is qelpack's.
qelpack_run() {
    local out=$1 err=$2
    shift 2
    case "$QELPACK" in
        *.exe) "$wine_exec" "$QELPACK" "$@" >"$out" 2>"$err" </dev/null ;;
        *) "$QELPACK" "$@" >"$out" 2>"$err" </dev/null ;;
    esac
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# qelpack_on_terminal TRANSCRIPT ARGS...: runs qelpack with a pseudo-terminal as its standard
# output and error (util-linux's script); the transcript holds what the terminal received.
qelpack_on_terminal() {
    local transcript=$1 command
    shift
    case "$QELPACK" in
        *.exe) command=$(printf '%q ' wine "$QELPACK" "$@") ;;
        *) command=$(printf '%q ' "$QELPACK" "$@") ;;
    esac
    script -qfec "$command" "$transcript" </dev/null >/dev/null 2>&1
}
