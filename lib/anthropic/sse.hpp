// A reader of server-sent events that works on the body as it arrives: feed
// it each piece the connection hands out, then take the complete events that
// piece finished. Lines may end with CRLF, LF or CR; an event or a line may be
// split across any number of pieces.
//
//   parser.feed(piece);
//   while (auto event = parser.next()) { if (!*event) break; use((*event)->data); }
//
// Of the fields only "event" and "data" are kept ("id" and "retry" have no
// use here); comment lines are skipped; several data lines are joined with
// line breaks. An event is handed out at its blank line, and only when it
// has data. The longest line or event the parser holds is bounded: a longer
// one fails the parse for good.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace tv::messages {

struct SseEvent {
  std::string_view name;  // the "event" field; empty when the event has none
  std::string_view data;
};

class SseParser {
 public:
  // Bytes of one event's data, or of one line, beyond which the stream fails.
  static constexpr std::size_t kDefaultLimit = 4 * 1024 * 1024;

  explicit SseParser(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  // Hands in the next piece of the body. The parser reads it in place, so the
  // piece must stay valid until next() has returned an empty optional.
  void feed(std::string_view piece);

  // The next complete event of what has been fed, valid until the next call;
  // an empty optional when more input is needed; a failure when a line or an
  // event grows past the limit.
  [[nodiscard]] std::optional<Result<SseEvent>> next();

 private:
  // The next whole line of the input, or nothing when it is still partial.
  [[nodiscard]] std::optional<Result<std::string_view>> nextLine();
  // Applies one line; true when it completes an event.
  bool takeLine(std::string_view line);

  std::size_t limit_;
  std::string_view input_;
  // A line begun in an earlier piece.
  std::string partial_;
  bool partialPending_ = false;
  // The last line ended with CR: an LF that follows belongs to it.
  bool skipLineFeed_ = false;
  std::string name_;
  std::string data_;
  bool hasData_ = false;
  bool dispatched_ = false;
  // A line or an event grew past the limit: every later call fails.
  bool failed_ = false;
};

}  // namespace tv::messages
