# Writes OUTPUT, the source file that names the program's version and the git commit it was
# built from (empty outside a git checkout), and rewrites it only when either changed, so that
# a build after a new commit relinks with the new commit and any other build recompiles nothing.
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
  OUTPUT_VARIABLE commit
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  set(commit "")
endif()
set(text "// Written by cmake/version.cmake at build time.\n#include \"cli/version.hpp\"\n\nnamespace conirank {\n\nconst char* const kVersion = \"${VERSION}\";\nconst char* const kGitCommit = \"${commit}\";\n\n}  // namespace conirank\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
