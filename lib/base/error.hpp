// Failures as values. An Error carries its message and, when it wraps another
// failure, that cause; callers test the chain for a kind, never the text.
//
//   Result<Config> loaded = loadConfig(path);
//   if (!loaded && loaded.error().is(ErrorKind::not_found)) { ... }
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <boost/system/error_code.hpp>

namespace tv {

enum class ErrorKind {
  other,
  end_of_input,       // a reader found nothing where a value was required
  not_found,          // a file or resource does not exist
  cancelled,          // the context was cancelled
  deadline_exceeded,  // the context's deadline passed
  http_status,        // a peer answered with an unwanted HTTP status; code() holds it
  unavailable,        // a peer said it cannot serve for now (overloaded)
};

class [[nodiscard]] Error {
 public:
  Error(ErrorKind kind, std::string message, int code = 0)
      : kind_(kind), code_(code), message_(std::move(message)) {}
  explicit Error(std::string message) : Error(ErrorKind::other, std::move(message)) {}

  // "context: <cause's message>", keeping the cause in the chain.
  static Error wrap(std::string_view context, Error cause);
  // An error from the operating system or a library, with its kind derived
  // from the code (no such file, end of stream, cancelled, timed out).
  // Takes std::error_code as well, which converts.
  static Error fromCode(const boost::system::error_code& ec);
  static Error fromCode(std::string_view context, const boost::system::error_code& ec);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  int code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // The first error of the chain, this one included, that has the kind.
  const Error* find(ErrorKind kind) const;
  bool is(ErrorKind kind) const { return find(kind) != nullptr; }

 private:
  ErrorKind kind_;
  int code_;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// The "no value" success of a Result<void>-returning function, and the
// failure form, so call sites read `return fail(...)`.
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace tv
