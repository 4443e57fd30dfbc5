// The event-stream reader: events come out whole however the body is cut.
#include "lib/anthropic/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tv::messages {
namespace {

struct Seen {
  std::string name;
  std::string data;
  // Memberwise equality lets EXPECT_EQ compare whole vectors, so order, count, names and data must
  // all match.
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << "{" << seen.name << ", " << seen.data << "}";
}

// Feeds the pieces one after another and collects every event.
std::vector<Seen> parsePieces(const std::vector<std::string>& pieces) {
  // One parser takes all the pieces, since a line or event begun in one piece may end in a later
  // one. Each feed is drained before the next.
  SseParser parser;
  std::vector<Seen> seen;
  for (const std::string& piece : pieces) {
    parser.feed(piece);
    while (auto event = parser.next()) {
      EXPECT_TRUE(*event) << event->error().message();
      // Stops at the first failure: a failed parser repeats it on every call, so this loop would
      // never end.
      if (!*event) return seen;
      seen.push_back({std::string((*event)->name), std::string((*event)->data)});
    }
  }
  return seen;
}

struct StreamCase {
  const char* what;
  std::string body;
  std::vector<Seen> want;
};

// An event without a name is expected with an empty one. In the CR case nothing follows the last
// CR, so the blank line must count at once, without waiting for a possible LF. The name "lost"
// must not carry over to the next event.
const StreamCase kStreams[] = {
    {"one event with LF", "event: ping\ndata: {}\n\n", {{"ping", "{}"}}},
    {"CRLF line ends",
     "event: a\r\ndata: 1\r\n\r\nevent: b\r\ndata: 2\r\n\r\n",
     {{"a", "1"}, {"b", "2"}}},
    {"CR line ends", "event: a\rdata: 1\r\r", {{"a", "1"}}},
    {"multi-line data", "data: first\ndata: second\n\n", {{"", "first\nsecond"}}},
    {"comments and unknown fields",
     ": keep-alive\nid: 7\nretry: 10\nevent: x\ndata:{}\n\n",
     {{"x", "{}"}}},
    {"no space after colon, a field without colon", "data\nevent:y\n\n", {{"y", ""}}},
    {"a blank line without data dispatches nothing",
     "event: lost\n\nevent: kept\ndata: 1\n\n",
     {{"kept", "1"}}},
    {"an unfinished event at the end stays back",
     "event: a\ndata: 1\n\nevent: b\ndata: 2\n",
     {{"a", "1"}}},
    {"only the first space is dropped", "data:  two spaces\n\n", {{"", " two spaces"}}},
};

TEST(SseParser, EventsComeOutWholeWhereverTheBodyIsCut) {
  for (const StreamCase& c : kStreams) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parsePieces({c.body}), c.want);
    // Every split into two pieces, and one byte per piece.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      // The CRLF body cut at 9 ends its first piece in "event: a\r". Were the LF that opens the
      // second piece taken for a blank line, the name would be lost. Cuts at 0 and at the full
      // size also feed an empty piece.
      EXPECT_EQ(parsePieces({c.body.substr(0, cut), c.body.substr(cut)}), c.want)
          << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char ch : c.body) bytes.emplace_back(1, ch);
    EXPECT_EQ(parsePieces(bytes), c.want);
  }
}

TEST(SseParser, ALineOrEventPastTheLimitFails) {
  // The first body breaks the limit with one line of 106 bytes. In the second each line has only
  // 16, but the joined data comes to 7 * 10 + 6 line feeds = 76 bytes.
  for (const std::string& body : {std::string("data: ") + std::string(100, 'x') + "\n\n",
                                  std::string("data: 0123456789\n")
                                      .append("data: 0123456789\n")
                                      .append("data: 0123456789\n")
                                      .append("data: 0123456789\n")
                                      .append("data: 0123456789\n")
                                      .append("data: 0123456789\n")
                                      .append("data: 0123456789\n\n")}) {
    SseParser parser(64);
    bool failed = false;
    for (char ch : body) {
      const std::string piece(1, ch);
      parser.feed(piece);
      while (auto event = parser.next()) {
        if (!*event) {
          failed = true;
          EXPECT_NE(event->error().message().find("longer than 64 bytes"), std::string::npos);
          // Leaves only the inner loop; the check of `failed` below ends the feeding.
          break;
        }
      }
      if (failed) break;
    }
    EXPECT_TRUE(failed) << body;
  }
}

// The rest of an overlong line, read on, would be taken for lines of its
// own and glued to what the parser held: after a failure nothing comes out.
TEST(SseParser, AFailureIsFinal) {
  SseParser parser(16);
  bool failed = false;
  for (const std::string piece : {"data: 0123456789", "abc\n\ndata: x\n\n", "data: y\n\n"}) {
    parser.feed(piece);
    // Bounded: a failed parser answers every call with its failure.
    for (int call = 0; call < 8; ++call) {
      auto event = parser.next();
      if (!event) break;
      if (*event) {
        ADD_FAILURE() << "an event after the failure: " << (*event)->data;
      } else {
        failed = true;
      }
    }
  }
  // Without this, a parser that stayed silent throughout would pass.
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace tv::messages
