#include "pkg/errors/errors.h"

#include <unwind.h>

#include <cstdint>
#include <cstring>
#include <cxxabi.h>
#include <execinfo.h>

namespace orvane::errors {

const Kind kNotExist{"not exist"};

namespace {

// The return addresses of the calls on the stack, innermost first, as
// backtrace(3) records them, read with the unwinder the program links.
// glibc's backtrace opens the shared libgcc_s for it on its first call, which
// a program that links libgcc statically (ORVANE_STATIC_DEPS) would otherwise
// load on every error it makes.
struct Frames {
  void** out;
  int size;
  int n = 0;
  uintptr_t cfa = 0;
};

_Unwind_Reason_Code recordFrame(_Unwind_Context* ctx, void* arg) {
  auto& f = *static_cast<Frames*>(arg);
  void* ip = reinterpret_cast<void*>(_Unwind_GetIP(ctx));
  uintptr_t cfa = _Unwind_GetCFA(ctx);
  // As backtrace(3): a frame that repeats the one before it ends the walk.
  if (f.n > 0 && f.out[f.n - 1] == ip && cfa == f.cfa) return _URC_END_OF_STACK;
  f.cfa = cfa;
  f.out[f.n] = ip;
  return ++f.n == f.size ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// Not inlined, so that the first address recorded is the one in this
// function, where backtrace(3) called from here records its return address.
__attribute__((noinline)) std::vector<void*> captureStack() {
  void* frames[64];
  Frames f{frames, 64};
  _Unwind_Backtrace(recordFrame, &f);
  // As backtrace(3): the outermost frame's null return address is dropped.
  if (f.n > 1 && frames[f.n - 1] == nullptr) --f.n;
  return std::vector<void*>(frames, frames + f.n);
}

}  // namespace

Error::Error(std::string message, std::vector<Attr> attrs) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(message);
  rep->attrs = std::move(attrs);
  rep->stack = captureStack();
  rep_ = std::move(rep);
}

Error::Error(const Kind& kind, std::string message, std::vector<Attr> attrs)
    : Error(std::move(message), std::move(attrs)) {
  const_cast<Rep&>(*rep_).kind = &kind;
}

bool Error::Is(const Kind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->Unwrap())
    if (e->rep_->kind == &kind) return true;
  return false;
}

std::vector<std::string> Error::StackTrace() const {
  const auto& stack = rep_->stack;
  std::vector<std::string> out;
  if (stack.size() < 3) return out;
  char** symbols = ::backtrace_symbols(stack.data() + 1, static_cast<int>(stack.size() - 2));
  if (symbols == nullptr) return out;
  for (size_t i = 0; i + 2 < stack.size(); ++i) out.emplace_back(symbols[i]);
  std::free(symbols);
  return out;
}

Error Wrap(Error cause, std::string_view context, std::vector<Attr> attrs) {
  Error e;
  auto rep = std::make_shared<Error::Rep>();
  rep->text.reserve(context.size() + 2 + cause.Message().size());
  rep->text.append(context).append(": ").append(cause.Message());
  rep->attrs = std::move(attrs);
  rep->attrs.insert(rep->attrs.end(), cause.Attrs().begin(), cause.Attrs().end());
  rep->stack = captureStack();
  rep->cause = std::make_shared<const Error>(std::move(cause));
  e.rep_ = std::move(rep);
  return e;
}

Error Wrap(const Kind& kind, Error cause, std::string_view context, std::vector<Attr> attrs) {
  Error e = Wrap(std::move(cause), context, std::move(attrs));
  const_cast<Error::Rep&>(*e.rep_).kind = &kind;
  return e;
}

Error FromErrno(int err, std::string_view op, std::string_view path) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(std::strerror(err));
  if (err == ENOENT || err == ENOTDIR) return Error(kNotExist, std::move(text));
  return Error(std::move(text));
}

}  // namespace orvane::errors
