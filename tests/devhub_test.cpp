// The development hub over real sockets: the greeting of each connection,
// routing by subscription with the ">" wildcard, the storage of durable
// thread messages and their listing through the service's own REST client,
// bad frames, and a port already taken.
#include "testkit/servers/devhub.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <stdexcept>

#include "cmd/anthropic/restclient.hpp"
#include "cmd/anthropic/wire.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/websocket.hpp"
#include "testkit/fixtures/run_for.hpp"

namespace testkit {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using anthropic::Envelope;

// Applies to each single client call, not to a whole test.
constexpr auto kBound = 10s;

TEST(TopicMatches, TakesTheWildcardOnlyAsTheLastToken) {
  struct Case {
    const char* pattern;
    const char* topic;
    bool want;
  };
  // The wildcard stands for one or more tokens: "agent.anthropic.>" takes both "t1" and
  // "t1.thinking" after the prefix, but not the bare "agent.anthropic". Tokens are compared whole,
  // so "anthropicx" does not pass as "anthropic" followed by more text.
  const Case kCases[] = {
      {"agent.anthropic.>", "agent.anthropic.t1", true},
      {"agent.anthropic.>", "agent.anthropic.t1.thinking", true},
      {"agent.anthropic.>", "agent.anthropic", false},
      {"agent.anthropic.>", "agent.other.t1", false},
      {"agent.anthropic.>", "agent.anthropicx.t1", false},
      {"changes.service.anthropic.>", "changes.service.anthropic.t1", true},
      {"agent.t1", "agent.t1", true},
      {"agent.t1", "agent.t1.x", false},
      {"agent.t1", "agent", false},
      {">", "agent", true},
      {"agent.>.t1", "agent.x.t1", false},  // ">" inside a pattern is an ordinary token
      {"agent.>.t1", "agent.>.t1", true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(topicMatches(c.pattern, c.topic), c.want) << c.pattern << " / " << c.topic;
  }
}

// One member of the bus, driven from the test body: each call runs the
// client on the member's own loop until it ends, within the bound.
class Member {
 public:
  // Dials at once and throws on failure, as a constructor has no result to return. GoogleTest
  // reports the exception as a failure of the running test.
  explicit Member(const std::string& url) {
    const tv::net::Headers noHeaders;
    auto ws = run(tv::net::dialWebSocket(ctx_, url, noHeaders));
    if (!ws) throw std::runtime_error("dial: " + ws.error().message());
    ws_.emplace(std::move(*ws));
  }

  // Takes the next message in order of arrival. If the hub sends nothing, this throws once the
  // bound passes, so a missing delivery fails the test instead of blocking it.
  std::string read() {
    auto message = run(ws_->read());
    if (!message) throw std::runtime_error("read: " + message.error().message());
    return *message;
  }

  Envelope readEnvelope() {
    auto envelope = anthropic::decodeEnvelope(read());
    if (!envelope) throw std::runtime_error("decode: " + envelope.error().message());
    return *envelope;
  }

  // Returning means the client has sent the frame, not that the hub has acted on it. Tests that
  // need the latter wait for a later message to come back.
  void write(const std::string& text) {
    auto sent = run(ws_->writeText(text));
    if (!sent) throw std::runtime_error("write: " + sent.error().message());
  }

  void subscribe(const std::string& pattern) {
    // The pattern goes into the JSON text unescaped, so it must hold no quotes or backslashes. The
    // same goes for the id and topic in publish().
    write(tv::concat(R"({"cmd":"sub","topic":")", pattern, R"("})"));
  }

  // Publishes an envelope whose id is `id`.
  void publish(const std::string& id, const std::string& topic, bool durable = false) {
    // With `durable` set the body gains "durable":true and "ttl":60, the values the listing test
    // reads back; otherwise both keys are absent.
    write(tv::concat(R"({"cmd":"pub","body":{"id":")", id,
                     R"(","type":"agent.message","version":"1.1","ts":7,"source":"test","topic":")",
                     topic, R"(",)", durable ? R"("durable":true,"ttl":60,)" : "",
                     R"("payload":{"role":"user","text":"hi"}}})"));
  }

  void close() { ws_->close(); }

 private:
  template <class T>
  T run(asio::awaitable<T> task) {
    // The member's loop turns only during such a call. An empty optional means that the bound
    // passed before the task ended, which is kept apart from an error the task itself returned.
    std::optional<T> out = runFor(loop_, std::move(task), kBound);
    if (!out) throw std::runtime_error("no answer within the bound");
    return std::move(*out);
  }

  // The order of declaration matters: the context needs the loop's executor, and the socket,
  // destroyed first, must go while both still exist.
  asio::io_context loop_;
  tv::Context ctx_ = tv::Context::background(loop_.get_executor());
  std::optional<tv::net::WebSocket> ws_;
};

// GoogleTest builds a new fixture for each test, so every test has its own hub, with nothing
// stored and connection identifiers that start again at c1.
class DevHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing in the fixture drives the hub after this call: it has to serve by itself while the
    // test thread is busy in a client's loop.
    tv::Result<void> listening = hub_.listen();
    ASSERT_TRUE(listening) << listening.error().message();
  }

  // Joins the bus and checks the greeting, whose reason is the connection's
  // identifier.
  std::unique_ptr<Member> join(const std::string& cid) {
    auto member = std::make_unique<Member>(hub_.busURL());
    // Reading the greeting here takes it off the connection, so the first readEnvelope() in a test
    // body returns a publication.
    const Envelope ack = member->readEnvelope();
    EXPECT_EQ(ack.Type, "control.ack");
    // An ASSERT cannot be used in a function that returns a value, so has_value() guards the
    // access to Ack instead.
    EXPECT_TRUE(ack.Ack.has_value() && ack.Ack->Reason == cid) << "expected the cid " << cid;
    return member;
  }

  template <class T>
  T call(asio::awaitable<T> task) {
    // REST calls run on the fixture's own loop, apart from the members' loops.
    std::optional<T> out = runFor(loop_, std::move(task), kBound);
    if (!out) throw std::runtime_error("the REST call did not end within the bound");
    return std::move(*out);
  }

  DevHub hub_;
  asio::io_context loop_;
  tv::Context ctx_ = tv::Context::background(loop_.get_executor());
};

TEST_F(DevHubTest, RoutesEachPublicationToTheMatchingSubscriptions) {
  auto service = join("c1");
  auto watcher = join("c2");
  auto publisher = join("c3");
  service->subscribe("agent.anthropic.>");
  watcher->subscribe("changes.service.anthropic.>");
  watcher->subscribe("changes.service.anthropic.>");  // twice: still one delivery
  publisher->subscribe("agent.anthropic.>");

  // "agent.anthropic.>" matches request, thinking and last-agent; "changes.service.anthropic.>"
  // matches change and last; elsewhere matches neither. The closing publication for each pattern
  // exposes a stray delivery, which would be read in its place.
  publisher->publish("request", "agent.anthropic.t1");
  publisher->publish("change", "changes.service.anthropic.t1");
  publisher->publish("thinking", "agent.anthropic.t1.thinking");
  publisher->publish("elsewhere", "agent.other.t1");
  publisher->publish("last", "changes.service.anthropic.t2");
  publisher->publish("last-agent", "agent.anthropic.t2");

  for (Member* member : {service.get(), publisher.get()}) {  // the publisher gets its own echoes
    EXPECT_EQ(member->readEnvelope().ID, "request");
    EXPECT_EQ(member->readEnvelope().ID, "thinking");
    EXPECT_EQ(member->readEnvelope().ID, "last-agent");
  }
  const Envelope change = watcher->readEnvelope();
  EXPECT_EQ(change.ID, "change");
  EXPECT_EQ(change.Topic, "changes.service.anthropic.t1");
  // The payload is compared as text, so the hub must pass it on without reordering or respacing
  // it.
  EXPECT_EQ(change.Payload.text, R"({"role":"user","text":"hi"})");
  // If the double subscription caused two deliveries, a second "change" would be read here.
  EXPECT_EQ(watcher->readEnvelope().ID, "last");
}

TEST_F(DevHubTest, StoresDurableThreadMessagesAndListsThemOldestFirst) {
  auto member = join("c1");
  // Only m1 and m2 belong in the list for t1: the others are not durable, are for another thread,
  // or have a topic with an additional token after "agent.".
  member->publish("m1", "agent.t1", true);
  member->publish("not-durable", "agent.t1");
  member->publish("other-thread", "agent.t2", true);
  member->publish("not-a-thread-topic", "agent.anthropic.t1", true);
  member->publish("m2", "agent.t1", true);
  member->publish("spaced", "agent.a b", true);
  // Subscribing after the publications above means that none of them is delivered, so the marker
  // is the first message to read. Its return shows that the hub has worked through the earlier
  // frames of this connection, and the listing can be checked without a delay.
  member->subscribe("agent.>");
  member->publish("marker", "agent.t3");
  ASSERT_EQ(member->readEnvelope().ID, "marker") << "the hub has not taken every publication";

  // The client gets the same bus URL that the members dial and finds the REST side of the hub from
  // it.
  const anthropic::restClient client = anthropic::newRESTClient(hub_.busURL(), "");
  auto stored = call(client.ThreadMessages(ctx_, "t1"));
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].ID, "m1");
  EXPECT_EQ((*stored)[1].ID, "m2");
  EXPECT_TRUE((*stored)[1].Durable);
  EXPECT_EQ((*stored)[1].TTL, 60);
  EXPECT_EQ((*stored)[1].Payload.text, R"({"role":"user","text":"hi"})");

  auto spaced = call(client.ThreadMessages(ctx_, "a b"));  // sent as /threads/a%20b/messages
  ASSERT_TRUE(spaced) << spaced.error().message();
  ASSERT_EQ(spaced->size(), 1u);
  EXPECT_EQ((*spaced)[0].ID, "spaced");

  // A thread without messages gives an empty list, not an error.
  auto none = call(client.ThreadMessages(ctx_, "never-used"));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  // Asks the hub directly, without REST, and confirms that other-thread was filed under its own
  // thread.
  EXPECT_EQ(hub_.threadMessages("t2").size(), 1u);

  auto touched = call(client.TouchThread(ctx_, "t1"));
  EXPECT_TRUE(touched) << touched.error().message();
  auto routes = call(client.Routes(ctx_));  // the sample answers serve the rest
  ASSERT_TRUE(routes) << routes.error().message();
  // Two layers are checked: the call succeeded, and its optional answer is present and not empty.
  EXPECT_TRUE(routes->has_value() && !(*routes)->empty());
}

TEST_F(DevHubTest, IgnoresBadFramesAndKeepsTheConnection) {
  auto member = join("c1");
  // Subscribed before the bad frames, so anything the hub wrongly relayed from them would be read
  // ahead of "after".
  member->subscribe("agent.>");
  for (const char* frame : {
           "not json",
           "[1,2]",
           R"({"cmd":"sub"})",
           R"({"cmd":"pub"})",
           R"({"cmd":"pub","body":"text"})",
           R"({"cmd":"unsub","topic":"agent.>"})",
           R"({"cmd":"pub","body":{"id":"bad","ts":"not a number","topic":"agent.t1"}})",
       }) {
    member->write(frame);
  }
  // Arrives only if the connection survived and the subscription still stands, so the "unsub"
  // frame above must have had no effect.
  member->publish("after", "agent.t1", true);
  EXPECT_EQ(member->readEnvelope().ID, "after");
  const std::vector<std::string> stored = hub_.threadMessages("t1");
  ASSERT_EQ(stored.size(), 1u);
  // The hub returns each stored message as JSON text, so the id is looked for in the form
  // publish() wrote it, without spaces.
  EXPECT_NE(stored[0].find(R"("id":"after")"), std::string::npos) << stored[0];
}

TEST_F(DevHubTest, ASecondConnectionHasItsOwnIdentifierAndSubscriptions) {
  auto first = join("c1");
  first->subscribe("agent.>");
  // Closing c1 does not free its identifier: the next connection is c2.
  first->close();

  auto second = join("c2");
  auto third = join("c3");
  third->subscribe("agent.t1");
  // The second member has no subscription yet, so this message must reach the third alone.
  second->publish("to-third", "agent.t1");
  EXPECT_EQ(third->readEnvelope().ID, "to-third");
  second->subscribe("agent.t1");
  second->publish("to-both", "agent.t1");
  // The first message the second member reads is to-both. Had it inherited the closed connection's
  // "agent.>", to-third would have come first.
  EXPECT_EQ(second->readEnvelope().ID, "to-both");
  EXPECT_EQ(third->readEnvelope().ID, "to-both");
}

TEST_F(DevHubTest, APortAlreadyTakenIsAnErrorNamingTheAddress) {
  DevHub second;
  // Uses the port the fixture's hub is already listening on, known only after SetUp has run.
  const boost::asio::ip::tcp::endpoint taken(boost::asio::ip::address_v4::loopback(), hub_.port());
  tv::Result<void> listening = second.listen(taken);
  ASSERT_FALSE(listening);
  // Checks the message up to the colon after the port; the system's own reason follows and is left
  // open, as its wording can vary.
  EXPECT_NE(listening.error().message().find(tv::concat("listen 127.0.0.1:", hub_.port(), ": ")),
            std::string::npos)
      << listening.error().message();
}

}  // namespace
}  // namespace testkit
