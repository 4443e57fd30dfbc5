// Newline-delimited JSON answers of the hub (the two replay calls): one
// envelope per line, decoded line by line as the bytes arrive, so that the
// raw text held at any moment is one line at most.
//
//   EnvelopeStream replayed = co_await decodeNDJSON([&] { return response.readSome(); });
//   if (replayed.error) ...;  // envelopes read before the failure may be there too
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/anthropic/wire.hpp"
#include "lib/base/error.hpp"

namespace anthropic {

// Envelopes read from an NDJSON answer, and the failure that stopped the
// reading, if any: both may be present. No envelope at all is an absent list.
struct EnvelopeStream {
  std::optional<std::vector<Envelope>> envelopes;
  std::optional<tv::Error> error;
};

// The next piece of a byte stream; empty at its end.
using ByteSource = std::function<boost::asio::awaitable<tv::Result<std::string_view>>()>;

// Splits NDJSON into envelopes line by line as the bytes arrive. A line ends
// at a line feed (a carriage return before it is dropped); the last line may
// lack one. Lines are trimmed of Unicode white space; empty lines and lines
// that do not decode into one envelope are skipped. The bytes of the line
// being gathered are bounded: a line that does not fit, with its line end,
// into 4 MiB stops the decoding with an error (a last line without a line
// end may hold 4 MiB).
class ndjsonDecoder {
 public:
  static constexpr std::size_t kInitialBuffer = 64 * 1024;
  static constexpr std::size_t kMaxLine = 4 * 1024 * 1024;

  // `expectedBytes`, when known (the answer's Content-Length), lets the
  // decoder make room for all the envelopes at once instead of growing its
  // list step by step; it bounds nothing and may be wrong.
  explicit ndjsonDecoder(std::size_t expectedBytes = 0);
  // Takes the next bytes of the stream. After a failure it takes nothing.
  [[nodiscard]] tv::Result<void> feed(std::string_view bytes);
  // Ends the stream: decodes a last line without a line feed, then hands
  // over what was gathered, with the failure of feed() if there was one.
  [[nodiscard]] EnvelopeStream finish();
  // Ends the stream on a read failure: the unfinished line is dropped and the
  // envelopes so far come back with `error`.
  [[nodiscard]] EnvelopeStream abandon(tv::Error error);

 private:
  void decodeLine(std::string_view line);
  void keep(Envelope envelope);

  std::size_t expectedBytes_;
  // Bytes of the lines handled so far, line ends included.
  std::size_t consumedBytes_ = 0;
  bool estimated_ = false;
  std::string partial_;
  std::vector<Envelope> envelopes_;
  std::optional<tv::Error> error_;
};

// Reads `source` to its end (or to its first failure) through ndjsonDecoder.
[[nodiscard]] boost::asio::awaitable<EnvelopeStream> decodeNDJSON(ByteSource source,
                                                                  std::size_t expectedBytes = 0);

}  // namespace anthropic
