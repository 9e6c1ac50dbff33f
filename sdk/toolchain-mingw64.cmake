# Cross-building a setup library for 64-bit Windows on Linux with mingw-w64, against this SDK:
#   cmake -DCMAKE_TOOLCHAIN_FILE=<prefix>/share/qel/toolchain-mingw64.cmake \
#         -DCMAKE_PREFIX_PATH=<prefix> ...
# The SDK's own prefix is searched as well, so find_package(Qel) finds it without the second
# option too. Debian: apt-get install g++-mingw-w64-x86-64-posix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages are looked for on the host too, where CMAKE_PREFIX_PATH names them.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
get_filename_component(_qel_sdk_prefix "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
list(APPEND CMAKE_PREFIX_PATH "${_qel_sdk_prefix}")
unset(_qel_sdk_prefix)
