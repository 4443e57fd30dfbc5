// Fuzz target for the NDJSON decoder of the hub's replay answers. The input
// is the answer's body. Checks:
// - the envelopes do not depend on where the body is cut (whole, byte by
//   byte, at points the input picks) nor on the announced length;
// - an empty list of envelopes is never handed over (it is absent);
// - every line that is an envelope as it stands is among the envelopes, in
//   order, and there are no more envelopes than lines;
// - the envelopes written back out as NDJSON decode to the same envelopes;
// - a stream abandoned part way (at a point the input picks) gives the
//   envelopes of the lines it finished, with the failure;
// - decodeNDJSON reading the pieces from a source agrees with the decoder,
//   at the end of the source and when the source fails.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/anthropic/ndjson.hpp"
#include "cmd/anthropic/wire.hpp"
#include "fuzz/fuzz.hpp"
#include "lib/json/json.hpp"

namespace {

using anthropic::EnvelopeStream;
using anthropic::ndjsonDecoder;

// What a decoding gave, comparable: each envelope's compact encoding and
// whether it failed.
struct Decoded {
  std::vector<std::string> envelopes;
  bool failed = false;
  friend bool operator==(const Decoded&, const Decoded&) = default;
};

std::string encoded(const anthropic::Envelope& envelope) {
  tv::Result<std::string> text = tv::json::encode(envelope);
  if (!text) fuzz::failCheck("a decoded envelope does not encode", text.error().message());
  return std::move(*text);
}

Decoded summary(const EnvelopeStream& stream, std::string_view body) {
  Decoded out;
  out.failed = stream.error.has_value();
  if (stream.envelopes) {
    if (stream.envelopes->empty()) fuzz::failCheck("an empty list of envelopes is present", body);
    for (const anthropic::Envelope& envelope : *stream.envelopes) {
      out.envelopes.push_back(encoded(envelope));
    }
  }
  return out;
}

Decoded decodePieces(const std::vector<std::string_view>& pieces, std::size_t expectedBytes,
                     std::string_view body) {
  ndjsonDecoder decoder(expectedBytes);
  for (std::string_view piece : pieces) {
    if (!decoder.feed(piece)) break;
  }
  return summary(decoder.finish(), body);
}

// decodeNDJSON over a source that hands out the pieces, failing instead of
// handing out piece `failAt` when it is set.
Decoded decodeFromSource(const std::vector<std::string_view>& pieces,
                         std::optional<std::size_t> failAt, std::string_view body) {
  boost::asio::io_context io;
  std::size_t next = 0;
  anthropic::ByteSource source = [&]() -> boost::asio::awaitable<tv::Result<std::string_view>> {
    if (failAt && next == *failAt) co_return tv::fail("read: cut short");
    if (next == pieces.size()) co_return std::string_view();
    co_return pieces[next++];
  };
  std::optional<EnvelopeStream> stream;
  boost::asio::co_spawn(io, anthropic::decodeNDJSON(source),
                        [&](const std::exception_ptr& failure, EnvelopeStream result) {
                          if (failure) fuzz::failCheck("decodeNDJSON threw", body);
                          stream = std::move(result);
                        });
  io.run();
  if (!stream) fuzz::failCheck("decodeNDJSON did not finish", body);
  return summary(*stream, body);
}

// The lines of the body as they stand, less one carriage return each.
std::vector<std::string_view> linesOf(std::string_view body) {
  std::vector<std::string_view> lines;
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

void checkLines(std::string_view body, const Decoded& whole) {
  const std::vector<std::string_view> lines = linesOf(body);
  if (whole.envelopes.size() > lines.size()) fuzz::failCheck("more envelopes than lines", body);
  std::size_t from = 0;
  for (std::string_view line : lines) {
    tv::Result<anthropic::Envelope> envelope = anthropic::decodeEnvelope(line);
    if (!envelope) continue;
    const std::string wanted = encoded(*envelope);
    while (from < whole.envelopes.size() && whole.envelopes[from] != wanted) ++from;
    if (from == whole.envelopes.size()) fuzz::failCheck("an envelope line was skipped", line);
    ++from;
  }
}

void checkRewrite(const Decoded& whole) {
  std::string written;
  for (const std::string& envelope : whole.envelopes) written.append(envelope).append("\n");
  if (decodePieces({written}, 0, written) != whole) {
    fuzz::failCheck("envelopes written out read back differently", written);
  }
}

void checkAbandon(std::string_view body) {
  const std::size_t cut = body.size() * static_cast<unsigned char>(body.front()) / 256;
  const std::vector<std::string_view> pieces = fuzz::piecesOf(body.substr(0, cut));
  ndjsonDecoder decoder;
  for (std::string_view piece : pieces) {
    if (!decoder.feed(piece)) fuzz::failCheck("a body under the line limit failed", body);
  }
  const Decoded abandoned = summary(decoder.abandon(tv::Error("read: cut short")), body);
  const std::size_t finished = body.substr(0, cut).rfind('\n');
  const std::string_view whole =
      finished == std::string_view::npos ? std::string_view() : body.substr(0, finished + 1);
  Decoded wanted = decodePieces({whole}, 0, body);
  wanted.failed = true;
  if (abandoned != wanted) fuzz::failCheck("an abandoned stream kept other envelopes", body);
  if (decodeFromSource(pieces, pieces.size(), body) != wanted) {
    fuzz::failCheck("decodeNDJSON disagrees on a failed source", body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (body.empty()) return 0;
  const Decoded whole = decodePieces({body}, 0, body);
  if (whole.failed) fuzz::failCheck("a body under the line limit failed", body);

  // The largest length makes the decoder reserve its most; it is costly
  // under the sanitizers, so one choice in eight.
  const std::size_t lengths[] = {body.size(),
                                 body.size() / 3,
                                 body.size() * 2,
                                 body.size() + 1,
                                 body.size() - 1,
                                 1,
                                 64,
                                 std::numeric_limits<std::size_t>::max()};
  const std::size_t announced = lengths[static_cast<unsigned char>(body.back()) % 8];
  if (decodePieces(fuzz::bytesOf(body), 0, body) != whole ||
      decodePieces(fuzz::piecesOf(body), announced, body) != whole) {
    fuzz::failCheck("envelopes depend on the cuts or the announced length", body);
  }
  if (decodeFromSource(fuzz::piecesOf(body), std::nullopt, body) != whole) {
    fuzz::failCheck("decodeNDJSON disagrees with the decoder", body);
  }
  checkLines(body, whole);
  checkRewrite(whole);
  checkAbandon(body);
  return 0;
}
