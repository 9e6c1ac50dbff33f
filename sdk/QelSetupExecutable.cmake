# qel_add_setup_executable(<name> LIBRARY <target>
#                          [PAYLOAD <id>=<file> ...]
#                          [ARGUMENTS <text>]
#                          [TAIL <text> TAIL_FORM ansi|utf8|wide]
#                          [PACKAGE_CODE <guid>])
#
# Adds the target <name>, built with ALL, whose output is <name>.exe in the current binary
# folder: Loader with the setup library <target> in .qelstub and the payload files in
# .qelarch, in the order given, under their hexadecimal entry ids. ARGUMENTS is stored in the
# version resource ("Arguments"), TAIL as the tail argument block behind the end of the file;
# Loader puts both in front of the user's arguments. Without PACKAGE_CODE every build gets a
# new one. The executable is rebuilt when the library, a payload file, Loader or qelpack
# changes. Relative payload paths are taken from the current source folder.
function(qel_add_setup_executable name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "LIBRARY;ARGUMENTS;TAIL;TAIL_FORM;PACKAGE_CODE"
        "PAYLOAD")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "qel_add_setup_executable: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT arg_LIBRARY OR NOT TARGET ${arg_LIBRARY})
        message(FATAL_ERROR "qel_add_setup_executable: LIBRARY must name a library target")
    endif()
    if(DEFINED arg_TAIL AND NOT arg_TAIL_FORM)
        message(FATAL_ERROR "qel_add_setup_executable: TAIL needs TAIL_FORM (ansi, utf8 or wide)")
    endif()

    # qelpack.exe under Wine reads Windows paths; Z: is the root of the Linux file system.
    if(QEL_QELPACK_UNDER_WINE)
        set(drive "Z:")
    else()
        set(drive "")
    endif()

    set(output "${CMAKE_CURRENT_BINARY_DIR}/${name}.exe")
    set(command Qel::qelpack setup
        --loader "${drive}${QEL_LOADER}"
        --library "${drive}$<TARGET_FILE:${arg_LIBRARY}>")
    get_target_property(qelpack Qel::qelpack IMPORTED_LOCATION)
    set(depends ${arg_LIBRARY} "${QEL_LOADER}" "${qelpack}")
    if(QEL_QELPACK_UNDER_WINE)
        list(APPEND depends "${QEL_QELPACK_EXE}")
    endif()
    foreach(item IN LISTS arg_PAYLOAD)
        if(NOT item MATCHES "^([0-9A-Fa-fxX]+)=(.+)$")
            message(FATAL_ERROR "qel_add_setup_executable: PAYLOAD ${item} is not <id>=<file>")
        endif()
        set(id "${CMAKE_MATCH_1}")
        get_filename_component(file "${CMAKE_MATCH_2}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        list(APPEND command --payload "${id}=${drive}${file}")
        list(APPEND depends "${file}")
    endforeach()
    if(DEFINED arg_ARGUMENTS)
        list(APPEND command --arguments "${arg_ARGUMENTS}")
    endif()
    if(DEFINED arg_TAIL)
        list(APPEND command --tail "${arg_TAIL}" --tail-form "${arg_TAIL_FORM}")
    endif()
    if(arg_PACKAGE_CODE)
        list(APPEND command --package-code "${arg_PACKAGE_CODE}")
    endif()
    list(APPEND command -o "${drive}${output}")

    add_custom_command(OUTPUT "${output}"
        COMMAND ${command}
        DEPENDS ${depends}
        COMMENT "Setup executable ${name}.exe"
        VERBATIM)
    add_custom_target(${name} ALL DEPENDS "${output}")
endfunction()
