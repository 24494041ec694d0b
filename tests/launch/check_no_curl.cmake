# Fails when the program, or any library it needs at launch, needs libcurl: HTTP is loaded on
# first use, and linking it would bring curl's dozen libraries back into every start.
# cmake -DPROGRAM=<executable> -P check_no_curl.cmake
execute_process(COMMAND ldd "${PROGRAM}" OUTPUT_VARIABLE libraries ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ldd ${PROGRAM} failed (${status}): ${errors}")
endif()
# An empty or foreign listing must not pass as "no libcurl".
if(NOT libraries MATCHES "libc\\.so")
  message(FATAL_ERROR "ldd ${PROGRAM} listed no C library:\n${libraries}")
endif()
if(libraries MATCHES "libcurl")
  message(FATAL_ERROR "${PROGRAM} needs libcurl at launch:\n${libraries}")
endif()
