# Which libraries the programs link from their static archives.
#
# Every shared library a program needs at start-up costs every run of it: the
# loader maps it and binds its symbols before main, thousands of them for
# libstdc++, even for `quillet --version`. SQLite and yaml-cpp, which Debian
# also ships as static archives built like the shared ones, are therefore
# linked from those archives. simdjson, which Debian ships
# only as a shared library, is compiled from its source (third_party/simdjson),
# because its shared library needs the shared libstdc++, and two copies of
# libstdc++ in one process are not sound. With it gone, the programs link
# libstdc++ and libgcc from their archives too (orvane_static_runtime). The
# libraries that only some commands need and that bring trees of their own
# (libcurl, libsecret, GIO) are opened on first use instead (pkg/dynlib); they
# are C libraries and bring no libstdc++. So is OpenSSL (pkg/lazyssl): linked
# in, even from its archives, its tables of pointers are a hundred pages the
# loader must write before main in every run; opened, it is shared with
# libcurl, which opens it for every HTTPS request.
#
# Included once from the top-level list, before any directory looks for these
# packages, so that every target of the tree sees the same imported targets.

option(ORVANE_STATIC_DEPS "Link SQLite, yaml-cpp, simdjson and libstdc++ statically" ON)

if(ORVANE_STATIC_DEPS)
  # A result of find_library is cached under its own name; an earlier
  # configuration of the same build tree may have cached the shared library
  # there, so the archives are looked for under names of their own and handed
  # to the find modules as plain variables, which they use as found.
  find_library(ORVANE_SQLITE3_ARCHIVE NAMES libsqlite3.a REQUIRED)
  find_library(ORVANE_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a REQUIRED)
  set(SQLite3_LIBRARY "${ORVANE_SQLITE3_ARCHIVE}")

  # yaml-cpp's package file defines its target only when it is not defined
  # yet; this one names the archive.
  find_path(ORVANE_YAML_CPP_INCLUDE_DIR yaml-cpp/yaml.h REQUIRED)
  add_library(yaml-cpp STATIC IMPORTED)
  set_target_properties(yaml-cpp PROPERTIES
    IMPORTED_LOCATION "${ORVANE_YAML_CPP_ARCHIVE}"
    INTERFACE_INCLUDE_DIRECTORIES "${ORVANE_YAML_CPP_INCLUDE_DIR}")
endif()

find_package(Threads REQUIRED)
if(ORVANE_STATIC_DEPS)
  add_subdirectory("${PROJECT_SOURCE_DIR}/third_party/simdjson" "${PROJECT_BINARY_DIR}/third_party/simdjson")
endif()
find_package(SQLite3 REQUIRED)
find_package(yaml-cpp REQUIRED)

if(ORVANE_STATIC_DEPS)
  # What the archive's objects call in the C library's companions; the
  # shared library names these itself.
  set_property(TARGET SQLite::SQLite3 APPEND PROPERTY
    INTERFACE_LINK_LIBRARIES Threads::Threads ${CMAKE_DL_LIBS} m)
endif()

# What a program links to take libstdc++ and libgcc from their archives
# (-static-libstdc++, -static-libgcc): no libstdc++.so and libgcc_s.so to map
# and bind at start-up. Only quillet links it; the tests and benchmarks keep
# the shared libraries, as their frameworks may be shared libraries of their
# own. A shared library that quillet opens later (pkg/dynlib) is a C library;
# one that would bring the shared libstdc++ along (GIO's proxy module) keeps
# it to itself, as no C++ object crosses a C interface. Not
# with the sanitizers, whose runtime replaces operator new and delete, which
# it could no longer do once they are the program's own.
add_library(orvane_static_runtime INTERFACE)
if(ORVANE_STATIC_DEPS AND NOT ORVANE_SANITIZE)
  target_link_options(orvane_static_runtime INTERFACE -static-libstdc++ -static-libgcc)
endif()

# Brotli, for quillet's packed statistics: its archives with the other
# archives (a C library with read-only tables, nothing for the loader to
# bind), else the shared libraries.
add_library(orvane_brotli INTERFACE)
if(ORVANE_STATIC_DEPS)
  find_library(ORVANE_BROTLIENC_ARCHIVE NAMES libbrotlienc.a REQUIRED)
  find_library(ORVANE_BROTLIDEC_ARCHIVE NAMES libbrotlidec.a REQUIRED)
  find_library(ORVANE_BROTLICOMMON_ARCHIVE NAMES libbrotlicommon.a REQUIRED)
  target_link_libraries(orvane_brotli INTERFACE
    "${ORVANE_BROTLIENC_ARCHIVE}" "${ORVANE_BROTLIDEC_ARCHIVE}" "${ORVANE_BROTLICOMMON_ARCHIVE}" m)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ORVANE_BROTLI_SHARED REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
  target_link_libraries(orvane_brotli INTERFACE PkgConfig::ORVANE_BROTLI_SHARED)
endif()
