// Error values: every failure of the program is an Error, passed up in a
// Result and wrapped with a short lower-case context at each layer, so that
// its text reads outermost context first ("load settings: read ...").
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvane::errors {

// A diagnostic attribute. Carried with an error, never printed.
struct Attr {
  std::string key;
  std::variant<std::string, long long, double, bool> value;
};

// Names a kind of failure that callers test for with Is. Define one per kind
// as a namespace-scope constant; identity is the object's address.
struct Kind {
  const char* name;
};

// The kind of a file-system error whose cause is a missing file or directory.
extern const Kind kNotExist;

class Error {
 public:
  // A new error with the given text; records the call stack.
  explicit Error(std::string message, std::vector<Attr> attrs = {});
  // A new error of a kind that callers can test for.
  Error(const Kind& kind, std::string message, std::vector<Attr> attrs = {});

  // The whole text: contexts, each followed by ": ", then the first cause's text.
  const std::string& Message() const { return rep_->text; }
  // The attributes: a wrap's own first, then those of the error it wraps.
  const std::vector<Attr>& Attrs() const { return rep_->attrs; }
  // The error this one wraps; null for a first cause.
  const Error* Unwrap() const { return rep_->cause ? &*rep_->cause : nullptr; }
  // True when this error or any error it wraps is of the kind.
  bool Is(const Kind& kind) const;
  // The call stack recorded where this error was made, innermost first,
  // without its first and last frames; empty when fewer than three frames.
  std::vector<std::string> StackTrace() const;

  friend Error Wrap(Error cause, std::string_view context, std::vector<Attr> attrs);
  friend Error Wrap(const Kind& kind, Error cause, std::string_view context, std::vector<Attr> attrs);

 private:
  struct Rep {
    std::string text;
    const Kind* kind = nullptr;
    std::vector<Attr> attrs;
    std::vector<void*> stack;
    std::shared_ptr<const Error> cause;
  };
  Error() = default;
  std::shared_ptr<const Rep> rep_;
};

// Puts a context in front of an error: the text becomes context + ": " + the
// cause's text, the attributes the given ones followed by the cause's, and the
// chain still finds every kind below.
Error Wrap(Error cause, std::string_view context, std::vector<Attr> attrs = {});
// The same wrap, itself of the kind: for a layer that learns what kind of
// failure its cause was.
Error Wrap(const Kind& kind, Error cause, std::string_view context, std::vector<Attr> attrs = {});

// A value, or the error that kept it from being made. It cannot be dropped
// unlooked-at: a caller that means to ignore a failure says so with a cast
// to void and a comment saying why.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  constexpr Result() = default;
  constexpr Result(Base b) : Base(std::move(b)) {}
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return Fail(Error(std::move(message))); }

// An error from errno for an operation on a path: "open /x: No such file or
// directory"; of kind kNotExist for ENOENT and ENOTDIR.
Error FromErrno(int err, std::string_view op, std::string_view path);

}  // namespace orvane::errors

// TRY(expr): evaluates a Result; on failure returns its error from the
// enclosing function, else yields the value.
#define TRY(expr)                                                  \
  __extension__({                                                  \
    auto&& try_result_ = (expr);                                   \
    if (!try_result_) return ::orvane::errors::Fail(std::move(try_result_).error()); \
    std::move(try_result_).value();                                \
  })

// TRY_CTX(expr, context): as TRY, wrapping the error with the context.
#define TRY_CTX(expr, context)                                     \
  __extension__({                                                  \
    auto&& try_result_ = (expr);                                   \
    if (!try_result_)                                              \
      return ::orvane::errors::Fail(                               \
          ::orvane::errors::Wrap(std::move(try_result_).error(), (context))); \
    std::move(try_result_).value();                                \
  })
