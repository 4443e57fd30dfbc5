// The bytes the floor relay reads and writes, found and made with byte
// scans and concatenation only: no JSON is parsed, no event is decoded, no
// HTTP message is parsed beyond its header's end and declared length.
//
//   std::size_t at = find(event, kTextDelta);              // a text fragment?
//   envelopes.appendChange(hubOut, thread, fragmentData);  // one bus frame
//
// It takes the shapes the benchmark rig's hub and model send as given (one
// line per server-sent event field, a fragment's text already escaped for
// JSON): the floor measures the least a relay can do, not a client anyone
// should use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace floorrelay {

inline constexpr std::size_t npos = std::string_view::npos;

// Where `needle` starts in `text` at or after `from`, or npos.
std::size_t find(std::string_view text, std::string_view needle, std::size_t from = 0);

// The body of the JSON string whose opening quote ends just before `at`, up
// to its closing quote, escapes as written; empty when it does not end.
std::string_view stringAt(std::string_view text, std::size_t at);

// The string body after the first `"key":"` at or after `from`; empty when
// there is none.
std::string_view stringAfter(std::string_view text, std::string_view key, std::size_t from = 0);

// `text` as the body of a JSON string.
std::string escaped(std::string_view text);
// A JSON string body as the text it stands for (the escapes a tool's input
// can hold: quotes, backslashes, slashes, \n, \r, \t).
std::string unescaped(std::string_view body);

// The length an HTTP header declares (Content-Length, any case), or -1.
long declaredLength(std::string_view header);

// Appends a client's text frame: FIN, the length, a masking key of zero
// (so the payload goes as it is).
void appendFrame(std::string& out, std::string_view payload);
void appendPong(std::string& out, std::string_view payload);

// The pub commands of one service, with 20-character ids and the
// timestamp the loop last read. Topics are made once a turn.
class Envelopes {
 public:
  explicit Envelopes(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  void setTime(std::int64_t unixNanos) { now_ = unixNanos; }

  std::string changesTopic(std::string_view thread) const;   // changes.service.{name}.{thread}
  std::string thinkingTopic(std::string_view thread) const;  // agent.{name}.{thread}.thinking
  std::string messageTopic(std::string_view thread) const;   // agent.{thread}

  // A change: {"data":DATA} on the thread's changes topic.
  void appendChange(std::string& out, std::string_view topic, std::string_view data);
  // A text fragment's change, its text as the model's stream escaped it.
  void appendTextDelta(std::string& out, std::string_view topic, std::string_view text);
  // The thinking signal: {"data":null}.
  void appendThinking(std::string& out, std::string_view topic);
  // A durable message of `type` on the thread's message topic, stored under
  // `role`.
  void appendDurable(std::string& out, std::string_view type, std::string_view topic,
                     std::string_view thread, std::string_view role, std::string_view payload);

 private:
  void appendPub(std::string& out, std::string_view type, std::string_view topic,
                 std::string_view extra, std::string_view payloadHead, std::string_view payload,
                 std::string_view payloadTail);

  std::string name_;
  std::int64_t now_ = 0;
  std::uint64_t count_ = 0;
  std::string body_;
};

}  // namespace floorrelay
