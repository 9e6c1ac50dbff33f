#!/usr/bin/env bash
# Runs a Windows program under Wine in the build's private prefix.
# WINEPREFIX defaults to build/wineprefix beside this script; ./run sets it per build tree.
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$here/build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
exec wine "$@"
