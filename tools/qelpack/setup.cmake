# The setup-executable builder behind `qelpack setup`, also linked by the loader tests and the
# benchmark. qelpack's CMakeLists includes it; the command itself (setup_command.cpp) is
# qelpack's alone.
add_library(qel_setup_image STATIC
    ${CMAKE_CURRENT_LIST_DIR}/pe_image.cpp
    ${CMAKE_CURRENT_LIST_DIR}/version_resource.cpp
    ${CMAKE_CURRENT_LIST_DIR}/setup_image.cpp)
target_link_libraries(qel_setup_image PUBLIC qel_archive_writer qel_host_flags -lole32)
target_include_directories(qel_setup_image PUBLIC ${CMAKE_CURRENT_LIST_DIR})
