# The qel installer toolkit's CMake package: find_package(Qel CONFIG REQUIRED).
#
#   Qel::archive       the archive reader (static, mingw-w64), its headers (#include
#                      <qel/archive.h>) and the decoder-only liblzma it needs. The program
#                      supplies MemAlloc and MemFree (Qel::process_heap, or its own).
#   Qel::process_heap  MemAlloc / MemFree on the process heap.
#   Qel::crt           for a setup library linked without the C runtime: memcpy, memset,
#                      memmove, memcmp, malloc, calloc, free, and the compile options such
#                      code needs (no exceptions, no RTTI, no stack protector).
#   Qel::qelpack       the packing tool for the build host.
#   QEL_LOADER, QEL_QELPACK_EXE  full paths of Loader.exe and qelpack.exe.
#   QEL_QELPACK_UNDER_WINE  TRUE when Qel::qelpack is the Wine wrapper (it takes Windows paths).
#   QEL_SETUP_TEMPLATE_DIR  the setup-library template's sources.
#   qel_add_setup_executable(<name> LIBRARY <target> ...)  see QelSetupExecutable.cmake.
get_filename_component(_qel_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(NOT TARGET Qel::archive)
    add_library(Qel::lzma STATIC IMPORTED)
    set_target_properties(Qel::lzma PROPERTIES
        IMPORTED_LOCATION "${_qel_prefix}/lib/libqel_lzma.a")

    add_library(Qel::archive STATIC IMPORTED)
    set_target_properties(Qel::archive PROPERTIES
        IMPORTED_LOCATION "${_qel_prefix}/lib/libqel_archive.a"
        INTERFACE_INCLUDE_DIRECTORIES "${_qel_prefix}/include"
        INTERFACE_LINK_LIBRARIES "Qel::lzma;kernel32;user32")

    add_library(Qel::process_heap STATIC IMPORTED)
    set_target_properties(Qel::process_heap PROPERTIES
        IMPORTED_LOCATION "${_qel_prefix}/lib/libqel_process_heap.a")

    add_library(Qel::crt STATIC IMPORTED)
    set_target_properties(Qel::crt PROPERTIES
        IMPORTED_LOCATION "${_qel_prefix}/lib/libqel_crt.a"
        INTERFACE_COMPILE_OPTIONS
            "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti;-fno-threadsafe-statics>;-fno-stack-protector;-ffunction-sections;-fdata-sections"
        INTERFACE_COMPILE_DEFINITIONS "UNICODE;_UNICODE;WIN32_LEAN_AND_MEAN"
        # Whole, so that the stand-ins are there wherever the linker meets liblzma on the line.
        INTERFACE_LINK_OPTIONS
            "LINKER:--whole-archive,${_qel_prefix}/lib/libqel_crt.a,--no-whole-archive")

    # The packing tool that runs on the build host. On Linux the native build when the SDK
    # holds one, else qelpack.exe under Wine through a small wrapper; on Windows qelpack.exe.
    add_executable(Qel::qelpack IMPORTED)
    if(CMAKE_HOST_WIN32)
        set(_qel_qelpack "${_qel_prefix}/bin/qelpack.exe")
        set(QEL_QELPACK_UNDER_WINE FALSE)
    elseif(EXISTS "${_qel_prefix}/bin/qelpack")
        set(_qel_qelpack "${_qel_prefix}/bin/qelpack")
        set(QEL_QELPACK_UNDER_WINE FALSE)
    else()
        set(_qel_qelpack "${_qel_prefix}/share/qel/qelpack-wine.sh")
        set(QEL_QELPACK_UNDER_WINE TRUE)
    endif()
    set_target_properties(Qel::qelpack PROPERTIES IMPORTED_LOCATION "${_qel_qelpack}")
    unset(_qel_qelpack)
endif()

set(QEL_LOADER "${_qel_prefix}/bin/Loader.exe")
set(QEL_QELPACK_EXE "${_qel_prefix}/bin/qelpack.exe")
set(QEL_SETUP_TEMPLATE_DIR "${_qel_prefix}/share/qel/setup-library")
include("${CMAKE_CURRENT_LIST_DIR}/QelSetupExecutable.cmake")
unset(_qel_prefix)
