/*
 * Opens a shared library through the system loader and looks up its symbols, keeping the message
 * of a failed opening for every later lookup.
 */
#include "pkg/dynlib/dynlib.h"

#include <dlfcn.h>

namespace orvane::dynlib {

Library::Library(const char* file) {
  // RTLD_NOW reports unresolved functions here and not at a first call.
  handle_ = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    error_ = why != nullptr ? why : std::string("cannot open ") + file;
  }
}

errors::Result<void*> Library::Symbol(const char* name) const {
  if (handle_ == nullptr) return errors::Fail(error_);
  ::dlerror();
  // The error state was cleared just before, so a message found afterwards belongs to this lookup.
  void* sym = ::dlsym(handle_, name);
  if (sym == nullptr) {
    const char* why = ::dlerror();
    return errors::Fail(why != nullptr ? why : std::string("no symbol ") + name);
  }
  return sym;
}

}  // namespace orvane::dynlib
