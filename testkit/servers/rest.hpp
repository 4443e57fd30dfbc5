// The REST side of the fake hub: an HTTP handler for testkit::Server that
// answers each request from a script (method and path pattern to an answer)
// and records every request it receives. A fresh FakeRest answers every
// endpoint the service calls with canned sample data; a test replaces the
// answers it cares about.
//
//   testkit::FakeRest rest;
//   rest.answer("GET", "/routes", {.status = 404});
//   testkit::Server server;
//   server.onHttp(rest.handler());
//   server.start();
//   ...
//   ASSERT_TRUE(rest.waitForRequests(1, std::chrono::seconds(5)));
//   EXPECT_EQ(rest.requests()[0].path, "/routes");
//
// The handler runs on the server's thread and the test body on its own, so
// every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/servers/server.hpp"

namespace testkit {

// A delay after which no test is still waiting: the hub never answers.
inline constexpr std::chrono::milliseconds kNeverAnswer = std::chrono::hours(24);

struct RestAnswer {
  unsigned status = 200;
  std::string body = {};
  // Sent in order, after the status line; Content-Length is set by the fake.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Waited before anything of the answer is written.
  std::chrono::milliseconds delay{0};
  // When set: the full body length is declared but only this many bytes of
  // it are sent, then the connection is closed.
  std::optional<std::size_t> cutAfter = std::nullopt;
};

// JSON and NDJSON answers with their content types.
RestAnswer jsonAnswer(std::string body, unsigned status = 200);
RestAnswer ndjsonAnswer(std::string body, unsigned status = 200);

struct RecordedRequest {
  std::string method;
  std::string target;  // the request target as sent
  std::string path;    // the target up to '?', still escaped
  std::string query;   // the target after '?', still escaped; empty without one
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  // The client's port: requests with the same port came over one connection.
  std::uint16_t clientPort = 0;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeRest {
 public:
  // Computes an answer from the request; runs on the server's thread.
  using Responder = std::function<RestAnswer(const RecordedRequest&)>;

  struct Options {
    // False: requests are counted but not kept (requests() stays empty), for
    // a hub that serves for long, as in a benchmark.
    bool keepRequests = true;
  };

  FakeRest();
  explicit FakeRest(Options options);
  FakeRest(const FakeRest&) = delete;
  FakeRest& operator=(const FakeRest&) = delete;

  // Answers `method` requests whose path matches `pathPattern`: segments
  // compare literally (escapes included) except "*", which matches any one
  // segment; the query plays no part. The latest matching script wins, so a
  // test overrides the canned answers. Unmatched requests get 404.
  void answer(std::string method, std::string pathPattern, RestAnswer answer);
  void answer(std::string method, std::string pathPattern, Responder responder);

  // The handler for testkit::Server::onHttp. It shares this fake's state and
  // may outlive it.
  Server::HttpHandler handler() const;

  std::vector<RecordedRequest> requests() const;
  // Distinct client connections that have sent at least one kept request.
  std::size_t connectionCount() const;
  // Waits until at least `count` requests have arrived in all, kept or
  // not; false when `bound` passes first.
  [[nodiscard]] bool waitForRequests(std::size_t count, std::chrono::milliseconds bound) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The canned answers of a fresh FakeRest, for programs that show the agent
// at work: a default system prompt, the eight tools, two routes, two open
// orders, replayed order events, explorer rows, a status object, positions
// and accounts. Thread messages are an empty list and a touch answers 204.
void addSampleAnswers(FakeRest& rest);
// The tools of those answers as GET /admin/agent-tools lists them: a JSON
// list of objects with name, description, input_schema and endpoint.
std::string_view sampleToolCatalog();

}  // namespace testkit
