/*
 * Binds two functions of the real SQLite library through the pointer-table macros, and checks that
 * a missing library fails on lookup.
 */
#include "pkg/dynlib/dynlib.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace orvane::dynlib {
namespace {

#define SQLITE_FUNCTIONS(X) X(sqlite3_libversion_number) X(sqlite3_libversion)
struct Sqlite {
  SQLITE_FUNCTIONS(ORVANE_DYNLIB_POINTER)
};

// The parameter and the local must be called lib and table, since the binding macro uses those
// names.
errors::Result<Sqlite> bind(const Library& lib) {
  Sqlite table;
  SQLITE_FUNCTIONS(ORVANE_DYNLIB_BIND)
  return table;
}

TEST(Dynlib, BindsATableOfTypedFunctions) {
  Library lib("libsqlite3.so.0");
  ASSERT_TRUE(lib.ok()) << lib.error();
  auto s = bind(lib);
  ASSERT_TRUE(s) << s.error().Message();
  // Header and loaded library must be of the same version for this to hold.
  EXPECT_EQ(s->sqlite3_libversion_number(), SQLITE_VERSION_NUMBER);
  EXPECT_STREQ(s->sqlite3_libversion(), SQLITE_VERSION);
  EXPECT_FALSE(lib.Symbol("no_such_function_here"));
}

TEST(Dynlib, AMissingLibraryFailsEverySymbol) {
  Library lib("libdoes-not-exist.so.42");
  EXPECT_FALSE(lib.ok());
  auto sym = lib.Symbol("anything");
  ASSERT_FALSE(sym);
  // The loader's message from the constructor must come back through Symbol.
  EXPECT_NE(sym.error().Message().find("libdoes-not-exist.so.42"), std::string::npos);
}

}  // namespace
}  // namespace orvane::dynlib
