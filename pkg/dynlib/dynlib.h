// Shared libraries loaded on first use rather than at start-up, for the
// large ones only some commands need (the HTTPS stack, the keyring): a
// program that never calls them never pays for loading them.
//
// A library's functions are declared once in an X-macro list and reached
// through a table of pointers typed from the library's own header:
//
//   #define MY_FUNCTIONS(X) X(curl_easy_init) X(curl_easy_cleanup)
//   struct CurlApi { MY_FUNCTIONS(ORVANE_DYNLIB_POINTER) };
//   const CurlApi* api = orvane::dynlib::Load<CurlApi>("libcurl.so.4", [](auto& lib, CurlApi& t) {
//     MY_FUNCTIONS(ORVANE_DYNLIB_BIND) });
#pragma once

#include <string>

#include "pkg/errors/errors.h"

namespace orvane::dynlib {

// One opened library; Symbol fails with the loader's message.
class Library {
 public:
  // Opens the library by its file name (searched as the loader searches);
  // an unopenable library is remembered and every Symbol fails.
  explicit Library(const char* file);
  errors::Result<void*> Symbol(const char* name) const;
  bool ok() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace orvane::dynlib

// A member of a function table: `decltype(&name) name = nullptr;`
#define ORVANE_DYNLIB_POINTER(name) decltype(&::name) name = nullptr;
// Binds one member from `lib` into `table`, returning the error from the
// enclosing lambda or function when the symbol is missing.
#define ORVANE_DYNLIB_BIND(name)                                   \
  {                                                                \
    auto sym = lib.Symbol(#name);                                  \
    if (!sym) return ::orvane::errors::Fail(std::move(sym).error()); \
    table.name = reinterpret_cast<decltype(&::name)>(*sym);        \
  }
