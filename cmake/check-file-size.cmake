# cmake -DFILE=<path> -DLIMIT=<bytes> -P check-file-size.cmake: fails when the file is larger.
file(SIZE "${FILE}" size)
if(size GREATER LIMIT)
    message(FATAL_ERROR "${FILE} is ${size} bytes, more than the ${LIMIT} allowed")
endif()
message(STATUS "${FILE}: ${size} bytes (at most ${LIMIT})")
