/*
 * Turns body pieces into events through three layers: nextLine cuts lines out of the current
 * piece, takeLine applies each to the event being built, and next loops over both until a blank
 * line completes an event or the input runs out. Unfinished lines and event fields are kept
 * between pieces, so the caller must drain next before feeding again, since feed replaces the
 * unread input.
 */
#include "lib/anthropic/sse.hpp"

#include <algorithm>

#include "lib/base/strings.hpp"

namespace tv::messages {

namespace {

Error tooLong(std::size_t limit) {
  return Error(concat("event stream: a line or event longer than ", limit, " bytes"));
}

}  // namespace

void SseParser::feed(std::string_view piece) {
  input_ = piece;
}

std::optional<Result<std::string_view>> SseParser::nextLine() {
  // The flag waits for the next byte, even across pieces: "a\r" followed by "\nb" gives the line
  // "a" and then the start of "b", with no blank line between.
  if (skipLineFeed_ && !input_.empty()) {
    if (input_.front() == '\n') input_.remove_prefix(1);
    skipLineFeed_ = false;
  }
  const std::size_t end = input_.find_first_of("\r\n");
  if (end == std::string_view::npos) {
    if (partial_.size() + input_.size() > limit_) return fail(tooLong(limit_));
    // Copied because the piece need not stay valid once this returns nothing.
    partial_.append(input_);
    partialPending_ = true;
    input_ = {};
    return std::nullopt;
  }
  std::string_view line = input_.substr(0, end);
  skipLineFeed_ = input_[end] == '\r';
  input_.remove_prefix(end + 1);
  if (partialPending_) {
    if (partial_.size() + line.size() > limit_) return fail(tooLong(limit_));
    partial_.append(line);
    partialPending_ = false;
    // The line now views partial_, which must therefore stay untouched until takeLine has copied
    // what it needs; next clears it after that.
    line = partial_;
  }
  return line;
}

bool SseParser::takeLine(std::string_view line) {
  if (line.empty()) {
    if (hasData_) return true;
    // A blank line without data discards the event name, so it cannot leak into the following
    // event.
    name_.clear();
    return false;
  }
  if (line.front() == ':') return false;
  const std::size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // The break goes between lines: data "a" then "b" gives "a\nb". An empty data line still
    // counts as data.
    if (hasData_) data_.push_back('\n');
    data_.append(value);
    hasData_ = true;
  } else if (field == "event") {
    name_.assign(value);
  }
  return false;
}

std::optional<Result<SseEvent>> SseParser::next() {
  // What follows an overlong line is no longer framed as its sender meant:
  // the rest of that line would be read as lines of its own.
  if (failed_) return fail(tooLong(limit_));
  // The event handed out last views these strings, so they are cleared on the following call and
  // not before returning.
  if (dispatched_) {
    name_.clear();
    data_.clear();
    hasData_ = false;
    dispatched_ = false;
  }
  for (;;) {
    std::optional<Result<std::string_view>> line = nextLine();
    if (!line) return std::nullopt;
    if (!*line) {
      failed_ = true;
      return fail(std::move(line->error()));
    }
    const bool complete = takeLine(**line);
    if (!partialPending_) partial_.clear();
    if (data_.size() > limit_) {
      failed_ = true;
      return fail(tooLong(limit_));
    }
    if (complete) {
      dispatched_ = true;
      return SseEvent{name_, data_};
    }
  }
}

}  // namespace tv::messages
