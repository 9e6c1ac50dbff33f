# The setup-executable builder behind `qelpack setup`, also linked by the loader tests and the
# benchmark. Included once, by whichever CMakeLists needs it first.
add_library(qel_setup_image STATIC
    ${CMAKE_CURRENT_LIST_DIR}/pe_image.cpp
    ${CMAKE_CURRENT_LIST_DIR}/version_resource.cpp
    ${CMAKE_CURRENT_LIST_DIR}/setup_image.cpp
    ${CMAKE_CURRENT_LIST_DIR}/setup_command.cpp)
target_link_libraries(qel_setup_image PUBLIC qel_archive_writer qel_host_flags -lole32)
target_include_directories(qel_setup_image PUBLIC ${CMAKE_CURRENT_LIST_DIR})
