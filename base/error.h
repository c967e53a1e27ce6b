// Error: a failure as a value.
//
// An Error carries the message as it is printed ("create request: connection
// refused") and, when it wraps another failure, that failure as its cause, so
// callers can test the chain for a kind (`is`) without parsing text.
// Errors are cheap to copy: causes are shared and immutable.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quillor {

/// A kind of failure that callers test for. Compared by address: define each
/// kind once, as a namespace-scope constant.
struct ErrorKind {
  std::string_view name;
};

class Error {
 public:
  explicit Error(std::string message, const ErrorKind* kind = nullptr)
      : msg_(std::move(message)), kind_(kind) {}

  /// An error of `kind` whose message is the kind's name.
  static Error of(const ErrorKind& kind) { return Error(std::string(kind.name), &kind); }

  /// A new error whose message is `message` and whose cause is `cause`,
  /// itself of `kind` when one is given.
  static Error wrapping(const Error& cause, std::string message, const ErrorKind* kind = nullptr) {
    Error e(std::move(message), kind);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  /// "context: <this message>", keeping this error as the cause.
  Error wrap(std::string_view context) const {
    return wrapping(*this, fmt::format("{}: {}", context, msg_));
  }

  const std::string& message() const { return msg_; }
  const ErrorKind* kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  /// True when this error or any error in its cause chain is of `kind`.
  bool is(const ErrorKind& kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == &kind) return true;
    }
    return false;
  }

 private:
  std::string msg_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

/// A line longer than its reader accepts (standard input, a child's output).
inline constexpr ErrorKind kLineTooLong{"line too long"};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(const Error& e) { return std::unexpected(e); }

/// Failure that wraps `cause` with a context: "context: cause".
inline std::unexpected<Error> failWrap(const Error& cause, std::string_view context) {
  return std::unexpected(cause.wrap(context));
}

/// Prints an optional error the way log lines show one: its message, or "<nil>".
inline std::string errText(const Error* e) { return e ? e->message() : std::string("<nil>"); }

}  // namespace quillor

template <>
struct fmt::formatter<quillor::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quillor::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
