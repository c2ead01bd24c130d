#include "pkg/errors/errors.h"

#include <cstring>
#include <cxxabi.h>
#include <execinfo.h>

namespace orvane::errors {

const Kind kNotExist{"not exist"};

namespace {

std::vector<void*> captureStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  return std::vector<void*>(frames, frames + (n > 0 ? n : 0));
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

Error FromErrno(int err, std::string_view op, std::string_view path) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(std::strerror(err));
  if (err == ENOENT || err == ENOTDIR) return Error(kNotExist, std::move(text));
  return Error(std::move(text));
}

}  // namespace orvane::errors
