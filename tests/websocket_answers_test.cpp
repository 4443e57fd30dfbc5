// The answers owed to the peer's control frames, without sockets: one pong
// for the latest of the pings read, the close answer with the status alone,
// the pong before the close answer and none after it, each framed once and
// masked; nothing owed framed when no key can be drawn; and the error a
// connection ends with after the peer's close frame.
#include "lib/net/websocket_answers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/strings.hpp"
#include "support/ws_frames.hpp"

namespace tv::net::ws {
namespace {

std::string closeBody(unsigned status, std::string_view reason = "") {
  return concat(static_cast<char>(status >> 8), static_cast<char>(status & 0xFF), reason);
}

// What the peer reads of one frame of the client's.
struct Seen {
  int opcode;
  std::string payload;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << seen.opcode << ":" << seen.payload.size() << ":" << seen.payload;
  }
};

// Takes apart the frames appendOwed wrote; each must be whole and masked.
std::vector<Seen> framesIn(std::string_view bytes) {
  std::vector<Seen> frames;
  while (!bytes.empty()) {
    std::optional<testsupport::ClientFrame> frame = testsupport::parseClientFrame(bytes);
    if (!frame) {
      ADD_FAILURE() << "a frame was cut";
      break;
    }
    EXPECT_TRUE(frame->masked) << "an answer went out unmasked";
    EXPECT_TRUE(frame->fin);
    frames.push_back({frame->opcode, frame->payload});
    bytes.remove_prefix(frame->size);
  }
  return frames;
}

constexpr int kPing = 0x9;
constexpr int kPong = 0xA;
constexpr int kClose = 0x8;

TEST(OwedAnswers, OwesOnePongForTheLatestPingAndTheCloseAnswerLast) {
  // A step reads a ping or a close frame, or frames what is owed.
  struct Step {
    enum { ping, close, pingPeer, frame } what;
    std::string payload;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    // What each frame step wrote, in order.
    std::vector<std::vector<Seen>> want;
    bool closeReceived;
  };
  const std::string longest(kMaxControlPayload, 'p');
  const Case cases[] = {
      {"nothing read, nothing owed", {{Step::frame}}, {{}}, false},
      {"a ping's pong", {{Step::ping, "p1"}, {Step::frame}}, {{{kPong, "p1"}}}, false},
      {"the longest ping", {{Step::ping, longest}, {Step::frame}}, {{{kPong, longest}}}, false},
      {"an empty ping", {{Step::ping, ""}, {Step::frame}}, {{{kPong, ""}}}, false},
      {"the latest ping's data replaces the earlier",
       {{Step::ping, "p1"}, {Step::ping, "p2-longer"}, {Step::ping, "p3"}, {Step::frame}},
       {{{kPong, "p3"}}},
       false},
      {"a pong is framed once",
       {{Step::ping, "p1"}, {Step::frame}, {Step::frame}, {Step::ping, "p2"}, {Step::frame}},
       {{{kPong, "p1"}}, {}, {{kPong, "p2"}}},
       false},
      {"the close answer carries the status alone",
       {{Step::close, closeBody(1001, "restart")}, {Step::frame}, {Step::frame}},
       {{{kClose, closeBody(1001)}}, {}},
       true},
      {"a close frame without a status is answered without one",
       {{Step::close, ""}, {Step::frame}},
       {{{kClose, ""}}},
       true},
      {"an owed pong goes before the close answer",
       {{Step::ping, "p1"}, {Step::close, closeBody(1000)}, {Step::frame}},
       {{{kPong, "p1"}, {kClose, closeBody(1000)}}},
       true},
      {"no pong after the close answer",
       {{Step::close, closeBody(1000)}, {Step::frame}, {Step::ping, "late"}, {Step::frame}},
       {{{kClose, closeBody(1000)}}, {}},
       true},
      {"a ping of its own, once, without data",
       {{Step::pingPeer}, {Step::pingPeer}, {Step::frame}, {Step::frame}},
       {{{kPing, ""}}, {}},
       false},
      {"the pong, then its own ping, then the close answer",
       {{Step::pingPeer}, {Step::ping, "p1"}, {Step::close, closeBody(1000)}, {Step::frame}},
       {{{kPong, "p1"}, {kPing, ""}, {kClose, closeBody(1000)}}},
       true},
      {"no ping of its own after the close answer",
       {{Step::close, closeBody(1000)}, {Step::frame}, {Step::pingPeer}, {Step::frame}},
       {{{kClose, closeBody(1000)}}, {}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwedAnswers answers;
    MaskKeys keys;
    std::vector<std::vector<Seen>> got;
    for (const Step& step : c.steps) {
      switch (step.what) {
        case Step::ping:
          answers.ping(step.payload);
          break;
        case Step::close:
          answers.close(step.payload);
          break;
        case Step::pingPeer:
          answers.pingPeer();
          break;
        case Step::frame: {
          const bool owed = answers.owed();
          std::string out = "left";  // appended to, never replaced
          EXPECT_TRUE(answers.appendOwed(out, keys));
          ASSERT_TRUE(out.starts_with("left"));
          got.push_back(framesIn(std::string_view(out).substr(4)));
          EXPECT_EQ(owed, !got.back().empty()) << "owed() before frame step " << got.size();
          EXPECT_FALSE(answers.owed()) << "still owed once framed";
          break;
        }
      }
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(answers.closeReceived(), c.closeReceived);
  }
}

TEST(OwedAnswers, NothingGoesOutUnmaskedWhenNoKeyCanBeDrawn) {
  OwedAnswers answers;
  answers.ping("p1");
  answers.close(closeBody(1000));
  MaskKeys noKeys([](std::uint8_t*, std::size_t) { return false; });
  std::string out;
  EXPECT_FALSE(answers.appendOwed(out, noKeys));
  EXPECT_EQ(out, "") << "a frame went out without its key";
}

TEST(OwedAnswers, ClosedByThePeerNamesTheStatusItSent) {
  struct Case {
    std::string payload;
    const char* want;
  };
  const Case cases[] = {
      {closeBody(1001, "restart"), "websocket: closed by the peer with status 1001"},
      {closeBody(4000), "websocket: closed by the peer with status 4000"},
      {"", "websocket: closed by the peer"},
  };
  for (const Case& c : cases) {
    OwedAnswers answers;
    answers.close(c.payload);
    EXPECT_EQ(answers.closedByPeer().message(), c.want);
  }
}

}  // namespace
}  // namespace tv::net::ws
