// The completion token of the coroutines here: `co_await` on an operation
// gives its error code beside its result as a tuple, never an exception, so
// that a failed step is handled as the value it is.
//
//   auto [ec, size] = co_await socket.async_read_some(asio::buffer(chunk), tv::kAwait);
//   if (ec) co_return fail(Error::fromCode(ec));
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tv {

inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tv
