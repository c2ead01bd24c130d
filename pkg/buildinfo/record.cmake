# Writes the build record of the checkout at SOURCE_DIR to OUTPUT, touching
# the file only when its content changes. Run at every build.
set(revision "")
set(time "")
set(modified "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse HEAD
    OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC
      "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ
      OUTPUT_VARIABLE time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" status --porcelain
      OUTPUT_VARIABLE status ERROR_QUIET)
    if(status STREQUAL "")
      set(modified "false")
    else()
      set(modified "true")
    endif()
  else()
    set(revision "")
  endif()
endif()

if(revision STREQUAL "")
  set(body "Record Embedded() { return {}; }")
else()
  set(body "namespace {
const Setting kSettings[] = {
    {\"vcs.revision\", \"${revision}\"},
    {\"vcs.time\", \"${time}\"},
    {\"vcs.modified\", \"${modified}\"},
};
}  // namespace

Record Embedded() { return {true, kSettings}; }")
endif()

file(WRITE "${OUTPUT}.new" "// Generated at build time from the checkout; do not edit.
#include \"pkg/buildinfo/buildinfo.h\"

namespace orvane::buildinfo {

${body}

std::string_view VersionLabel() { return \"${VERSION}\"; }
std::string_view BuildVersion() { return \"${BUILD_VERSION}\"; }

}  // namespace orvane::buildinfo
")
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${OUTPUT}.new" "${OUTPUT}")
file(REMOVE "${OUTPUT}.new")
