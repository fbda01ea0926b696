# Build constants: version from the project, build date and short commit from the build machine.
string(TIMESTAMP QUILLORA_BUILD_DATE "%Y-%m-%d" UTC)
execute_process(
  COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE QUILLORA_GIT_COMMIT
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
if(NOT QUILLORA_GIT_COMMIT)
  set(QUILLORA_GIT_COMMIT "0000000")
endif()
configure_file(${CMAKE_SOURCE_DIR}/src/config/build_info.hpp.in
               ${CMAKE_BINARY_DIR}/generated/config/build_info.hpp @ONLY)
