/*
 * Builds errors, derives their kinds from system codes and searches their chains. A code first
 * becomes a plain error; when context is given, an outer error wraps it, so the original kind is
 * found by walking the causes, not from the outermost kind().
 */
#include "lib/base/error.hpp"

#include <boost/asio/error.hpp>

namespace tv {

Error Error::wrap(std::string_view context, Error cause) {
  std::string message;
  message.reserve(context.size() + 2 + cause.message().size());
  message.append(context).append(": ").append(cause.message());
  // The wrapper's own kind is other and its code 0; the original's values stay in the cause.
  Error wrapped(ErrorKind::other, std::move(message));
  // Moved last, because the text above is still read from the cause.
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

static ErrorKind kindOf(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  if (ec == errc::no_such_file_or_directory) return ErrorKind::not_found;
  if (ec == errc::operation_canceled || ec == boost::asio::error::operation_aborted) {
    return ErrorKind::cancelled;
  }
  if (ec == errc::timed_out) return ErrorKind::deadline_exceeded;
  if (ec == boost::asio::error::eof) return ErrorKind::end_of_input;
  return ErrorKind::other;
}

Error Error::fromCode(const boost::system::error_code& ec) {
  return Error(kindOf(ec), ec.message(), ec.value());
}

Error Error::fromCode(std::string_view context, const boost::system::error_code& ec) {
  return wrap(context, fromCode(ec));
}

const Error* Error::find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

}  // namespace tv
