/*
 * Answers HTTP requests from a list of scripts and keeps a record of what came in. Scripts,
 * records and the arrival count sit in one State behind one mutex, shared by the fake and the
 * handlers it gives out. For each request a handler copies out the matching responder, runs it
 * without the lock, records the request, and only then waits, cuts the answer short or sends it
 * whole. Recording wakes the waiting callers, so they can see a request whose answer is still held
 * back.
 */
#include "testkit/servers/rest.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/status.hpp>
#include <condition_variable>
#include <mutex>
#include <set>

#include "lib/base/await.hpp"
#include "lib/base/strings.hpp"

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using tv::kAwait;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Splits at every slash and keeps empty pieces: "/routes" gives "" and "routes", while "/routes/"
// gives a third, empty one and so does not match the pattern "/routes".
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool pathMatches(std::string_view pattern, std::string_view path) {
  const auto want = segments(pattern);
  const auto got = segments(path);
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] != "*" && want[i] != got[i]) return false;
  }
  return true;
}

RecordedRequest recordOf(const Request& request, Transport& stream) {
  RecordedRequest recorded;
  recorded.method = std::string(request.method_string());
  recorded.target = std::string(request.target());
  const std::size_t question = recorded.target.find('?');
  // Without a '?' the position is npos and substr takes the whole target; "/routes?a=1" gives the
  // path "/routes" and the query "a=1".
  recorded.path = recorded.target.substr(0, question);
  if (question != std::string::npos) recorded.query = recorded.target.substr(question + 1);
  for (const auto& field : request) {
    recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  recorded.body = request.body();
  recorded.clientPort = clientPort(stream);
  return recorded;
}

// Declares the whole body, sends part of it; the caller then drops the
// connection, so the client sees the answer end early.
asio::awaitable<void> sendCutShort(Transport& stream, const RestAnswer& answer) {
  std::string text = tv::concat("HTTP/1.1 ", answer.status, ' ',
                                http::obsolete_reason(static_cast<http::status>(answer.status)),
                                "\r\nContent-Length: ", answer.body.size(), "\r\n");
  for (const auto& [name, value] : answer.headers) text += tv::concat(name, ": ", value, "\r\n");
  text += "\r\n";
  // For a body of 10 bytes, cutAfter 4 sends 4 bytes under a Content-Length of 10. A cutAfter of
  // 10 or more sends the body whole, and the connection is still closed.
  text.append(answer.body, 0, std::min(*answer.cutAfter, answer.body.size()));
  co_await writeBytes(stream, text);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return std::nullopt;
}

RestAnswer jsonAnswer(std::string body, unsigned status) {
  return RestAnswer{
      .status = status, .body = std::move(body), .headers = {{"Content-Type", "application/json"}}};
}

RestAnswer ndjsonAnswer(std::string body, unsigned status) {
  return RestAnswer{.status = status,
                    .body = std::move(body),
                    .headers = {{"Content-Type", "application/x-ndjson"}}};
}

struct FakeRest::State {
  struct Script {
    std::string method;
    std::string pattern;
    Responder responder;
  };

  // The latest script for the request, or none.
  Responder find(const RecordedRequest& request) const {
    std::lock_guard lock(mutex);
    // Newest first, so that a later script hides an earlier one for the same method and path.
    for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
      if (it->method == request.method && pathMatches(it->pattern, request.path)) {
        // The responder leaves the lock as a copy: a slow one holds up nobody, and one that calls
        // back into the fake does not deadlock on the mutex.
        return it->responder;
      }
    }
    return nullptr;
  }

  // Counts a request even when it is not kept, because waitForRequests goes by the count and not
  // by the list.
  void record(RecordedRequest request) {
    {
      std::lock_guard lock(mutex);
      ++received;
      if (keepRequests) recorded.push_back(std::move(request));
    }
    arrived.notify_all();
  }

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<Script> scripts;
  std::vector<RecordedRequest> recorded;
  std::size_t received = 0;
  bool keepRequests = true;
};

FakeRest::FakeRest() : FakeRest(Options{}) {}

FakeRest::FakeRest(Options options) : state_(std::make_shared<State>()) {
  state_->keepRequests = options.keepRequests;
  // The samples go in first, so each later answer() outranks them in find().
  addSampleAnswers(*this);
}

void FakeRest::answer(std::string method, std::string pathPattern, RestAnswer fixed) {
  // Each request gets its own copy of the answer, because the handler moves the body out of the
  // one it receives.
  answer(std::move(method), std::move(pathPattern),
         [fixed = std::move(fixed)](const RecordedRequest&) { return fixed; });
}

void FakeRest::answer(std::string method, std::string pathPattern, Responder responder) {
  std::lock_guard lock(state_->mutex);
  state_->scripts.push_back({std::move(method), std::move(pathPattern), std::move(responder)});
}

Server::HttpHandler FakeRest::handler() const {
  return [state = state_](const Request& request, Transport& stream) -> asio::awaitable<bool> {
    // A copy, so that the coroutine does not depend on the handler object.
    std::shared_ptr<State> shared = state;
    RecordedRequest recorded = recordOf(request, stream);
    Responder responder = shared->find(recorded);
    RestAnswer answer =
        responder ? responder(recorded) : RestAnswer{.status = 404, .body = "not found\n"};
    // Comes after the responder and before the delay: whoever waitForRequests wakes knows that the
    // responder has run, but not that the answer was written. The request is moved away here, so
    // nothing below may read it.
    shared->record(std::move(recorded));

    if (answer.delay > std::chrono::milliseconds::zero()) {
      asio::steady_timer timer(co_await asio::this_coro::executor, answer.delay);
      co_await timer.async_wait(kAwait);
    }
    if (answer.cutAfter) {
      co_await sendCutShort(stream, answer);
      // False makes the server close the connection, which ends the body early for the client.
      co_return false;
    }
    Response response;
    response.version(request.version());
    response.result(answer.status);
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    response.body() = std::move(answer.body);
    // Set after the version, because Beast chooses the Connection header by it.
    response.keep_alive(request.keep_alive());
    co_return co_await sendResponse(stream, std::move(response));
  };
}

std::vector<RecordedRequest> FakeRest::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

// Counts from the kept requests, so it stays 0 when keepRequests is off.
std::size_t FakeRest::connectionCount() const {
  std::lock_guard lock(state_->mutex);
  std::set<std::uint16_t> ports;
  for (const auto& request : state_->recorded) ports.insert(request.clientPort);
  return ports.size();
}

// The count runs from the construction of the fake, not from this call: if enough requests have
// already arrived, it returns true at once.
bool FakeRest::waitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex);
  return state_->arrived.wait_for(lock, bound, [&] { return state_->received >= count; });
}

}  // namespace testkit
