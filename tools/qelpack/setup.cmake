# The setup-executable builder behind `qelpack setup`, also linked by the loader tests and the
# benchmark. qelpack's CMakeLists includes it; the command itself (setup_command.cpp) is
# qelpack's alone.
# Whole files in memory (whole_file.h), for the tools, the tests and the benchmarks.
add_library(qel_whole_file STATIC ${CMAKE_CURRENT_LIST_DIR}/whole_file.cpp)
target_link_libraries(qel_whole_file PUBLIC qel_host_flags PRIVATE qel_crt_headers)
target_include_directories(qel_whole_file PUBLIC ${CMAKE_CURRENT_LIST_DIR})

add_library(qel_setup_image STATIC
    ${CMAKE_CURRENT_LIST_DIR}/pe_image.cpp
    ${CMAKE_CURRENT_LIST_DIR}/version_resource.cpp
    ${CMAKE_CURRENT_LIST_DIR}/setup_image.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pe_certificate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reproducible.cpp)
target_link_libraries(qel_setup_image PUBLIC qel_whole_file qel_archive_writer qel_pe_format
    qel_host_flags -lole32)
target_include_directories(qel_setup_image PUBLIC ${CMAKE_CURRENT_LIST_DIR})
