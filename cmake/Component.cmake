# Warnings and sanitizers for every target of the project.
add_library(orvane_options INTERFACE)
target_compile_options(orvane_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual -Wformat=2 -Wimplicit-fallthrough
  -Wnon-virtual-dtor -Wmissing-declarations)
if(ORVANE_WERROR)
  target_compile_options(orvane_options INTERFACE -Werror)
endif()
# Optimised programs start faster when the loader has less to do: sections
# nothing reaches are dropped, the relative relocations are packed
# (DT_RELR, glibc 2.36), and a shared library that nothing calls is not
# loaded at all.
set(orvane_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
target_compile_options(orvane_options INTERFACE "$<${orvane_optimised}:-ffunction-sections;-fdata-sections>")
target_link_options(orvane_options INTERFACE
  "$<${orvane_optimised}:LINKER:-O1,--gc-sections,--as-needed,-z,pack-relative-relocs>")
if(ORVANE_SANITIZE)
  target_compile_options(orvane_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(orvane_options INTERFACE -fsanitize=address,undefined)
endif()

# orvane_component(NAME SOURCES ... DEPS ... [TESTS ...] [TEST_DEPS ...])
# A component is a static library whose public header lives in its own folder
# and is included as "<folder>/<header>.h" from the repository root. Its
# include path offers its own folder and those of the components it links,
# each through a tree of the build's own that holds only that folder, so that
# including a component it does not declare fails to compile.
function(orvane_component name)
  cmake_parse_arguments(C "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(${name} STATIC ${C_SOURCES})
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(view "${PROJECT_BINARY_DIR}/include/${name}")
  get_filename_component(parent "${view}/${folder}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${view}/${folder}" SYMBOLIC)
  target_include_directories(${name} PUBLIC "${view}")
  target_link_libraries(${name} PUBLIC orvane_options ${C_DEPS})
  if(ORVANE_TESTS AND C_TESTS)
    add_executable(${name}_test ${C_TESTS})
    target_link_libraries(${name}_test PRIVATE ${name} ${C_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 30 PROPERTIES LABELS unit)
  endif()
endfunction()
