// What the model client tells an observer about one call: each retry it
// made and how the call ended.
//
//   struct Counting : ClientObserver { void callEnded(unsigned) override; ... };
//   Result<EventStream> answer = co_await model.createStream(ctx, request, &counting);
//
// The client calls these on the event loop's thread, synchronously, and
// keeps no reference past the call.
#pragma once

#include <chrono>

namespace tv::messages {

class ClientObserver {
 public:
  virtual ~ClientObserver() = default;

  // A call (createStream) ended: `status` is the last answer's HTTP status
  // (2xx: its event stream begins), or 0 when no answer came (the
  // connection failed, timed out or was cancelled). Once per call, after
  // its retries.
  virtual void callEnded(unsigned status) = 0;

  // An attempt failed with `status` (0: no answer) and is about to be sent
  // again after `wait`.
  virtual void retrying(unsigned status, std::chrono::milliseconds wait) = 0;

  // The call waited `took` before a request went out: for a retry's
  // backoff, for the origin (a refusal's shared "not before" time, a rate
  // limit's reset) or for room among the calls in flight. Once per wait.
  virtual void waited(std::chrono::steady_clock::duration /*took*/) {}
};

}  // namespace tv::messages
