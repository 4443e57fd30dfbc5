#include "cmd/anthropic/ndjson.hpp"

#include <algorithm>
#include <cstring>

#include "lib/base/quote.hpp"
#include "lib/json/json.hpp"

namespace anthropic {

namespace {

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Trims white space on both ends; stops at a byte that is not valid UTF-8.
std::string_view trimUnicodeSpace(std::string_view text) {
  while (!text.empty()) {
    if (isAsciiSpace(text.front())) {
      text.remove_prefix(1);
      continue;
    }
    if (static_cast<unsigned char>(text.front()) < 0x80) break;
    const tv::DecodedRune rune = tv::decodeUtf8(text);
    if (rune.length == 0 || !tv::isUnicodeSpace(rune.rune)) break;
    text.remove_prefix(rune.length);
  }
  while (!text.empty()) {
    if (isAsciiSpace(text.back())) {
      text.remove_suffix(1);
      continue;
    }
    if (static_cast<unsigned char>(text.back()) < 0x80) break;
    // The last rune starts at the nearest byte that is not a continuation byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const tv::DecodedRune rune = tv::decodeUtf8(text.substr(start));
    if (rune.length != text.size() - start || !tv::isUnicodeSpace(rune.rune)) break;
    text.remove_suffix(rune.length);
  }
  return text;
}

tv::Error lineTooLong() {
  return tv::Error("ndjson: line too long");
}

// The most envelopes room is made for ahead of time from the expected length
// (about 35 MB of records); a larger answer grows the list as usual.
constexpr std::size_t kMaxReserved = 1 << 16;
// Envelopes decoded before the expected length is turned into a count.
constexpr std::size_t kSample = 8;

}  // namespace

ndjsonDecoder::ndjsonDecoder(std::size_t expectedBytes) : expectedBytes_(expectedBytes) {
  partial_.reserve(kInitialBuffer);
}

void ndjsonDecoder::keep(Envelope envelope) {
  // Growing a long list step by step moves every record several times; with
  // the answer's length known, room for the rest is made once, at the
  // density of the first lines.
  // It is done once; past the estimate the list grows as usual.
  if (!estimated_ && envelopes_.size() == kSample && expectedBytes_ > consumedBytes_) {
    estimated_ = true;
    const double perByte = static_cast<double>(kSample) / static_cast<double>(consumedBytes_);
    const double rest = static_cast<double>(expectedBytes_ - consumedBytes_) * perByte * 1.05;
    const std::size_t wanted = std::min(kMaxReserved, kSample + static_cast<std::size_t>(rest) + 1);
    if (wanted > envelopes_.capacity()) envelopes_.reserve(wanted);
  }
  envelopes_.push_back(std::move(envelope));
}

void ndjsonDecoder::decodeLine(std::string_view line) {
  consumedBytes_ += line.size() + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trimUnicodeSpace(line);
  if (line.empty()) return;
  // A line that is not exactly one envelope is skipped without a word.
  tv::Result<Envelope> decoded = tv::json::decode<Envelope>(line);
  if (decoded) keep(std::move(*decoded));
}

tv::Result<void> ndjsonDecoder::feed(std::string_view bytes) {
  if (error_) return tv::fail(*error_);
  // A line must fit with its line end into kMaxLine bytes; a line still
  // without one (the last line may never get one) fits while its bytes do.
  auto tooLong = [this](std::size_t lineBytes, bool ended) {
    if (lineBytes + (ended ? 1 : 0) <= kMaxLine) return false;
    partial_.clear();
    error_ = lineTooLong();
    return true;
  };
  const char* at = bytes.data();
  const char* const end = bytes.data() + bytes.size();
  if (!partial_.empty()) {
    const char* newline = static_cast<const char*>(std::memchr(at, '\n', bytes.size()));
    const std::size_t taken = static_cast<std::size_t>((newline ? newline : end) - at);
    if (tooLong(partial_.size() + taken, newline != nullptr)) return tv::fail(*error_);
    partial_.append(at, taken);
    if (!newline) return {};
    decodeLine(partial_);
    partial_.clear();
    at = newline + 1;
  }
  while (at != end) {
    const char* newline =
        static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    const std::size_t length = static_cast<std::size_t>((newline ? newline : end) - at);
    if (tooLong(length, newline != nullptr)) return tv::fail(*error_);
    if (!newline) {
      partial_.assign(at, length);
      break;
    }
    decodeLine(std::string_view(at, length));
    at = newline + 1;
  }
  return {};
}

EnvelopeStream ndjsonDecoder::finish() {
  if (!error_ && !partial_.empty()) decodeLine(partial_);
  partial_.clear();
  EnvelopeStream out;
  if (!envelopes_.empty()) out.envelopes = std::move(envelopes_);
  out.error = std::move(error_);
  envelopes_.clear();
  error_.reset();
  return out;
}

EnvelopeStream ndjsonDecoder::abandon(tv::Error error) {
  partial_.clear();
  if (!error_) error_ = std::move(error);
  return finish();
}

boost::asio::awaitable<EnvelopeStream> decodeNDJSON(ByteSource source, std::size_t expectedBytes) {
  ndjsonDecoder decoder(expectedBytes);
  for (;;) {
    tv::Result<std::string_view> piece = co_await source();
    if (!piece) co_return decoder.abandon(std::move(piece.error()));
    if (piece->empty()) co_return decoder.finish();
    if (!decoder.feed(*piece)) co_return decoder.finish();
  }
}

}  // namespace anthropic
