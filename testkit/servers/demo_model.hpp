// The demo mode of the fake model: a responder that answers like an agent
// from the request alone, so that the service can be shown at work without
// the real API. A question gets a short lead text and a call of the tool of
// the request's catalog that its words fit best (testkit/servers/demo_choice.hpp),
// so the demo follows whatever catalog the hub serves. The input the tool
// requires comes from the question or, failing that, from what the
// conversation showed; when neither holds it, a tool that lists such values
// is called first, and when there is none the demo asks for it. A message
// holding tool results gets the call that was waiting for them, or a short
// answer that sums them up. A question that fits no tool gets the list of
// the tools with what each does. A question that asks for a change when
// every tool only reads, or for a kind of value no tool gives ("the price of
// ETH"), hears that first; for such a value the demo calls a tool only when
// the question names what the tool needs, and otherwise lists the tools.
// Text is streamed a word or two per fragment at a readable pace.
//
//   testkit::FakeModel model;
//   model.setResponder(testkit::demoResponder({.pace = std::chrono::milliseconds(30)}));
//
// The responder holds no state: everything it says follows from the
// request's "model", "messages" and "tools". A body that is not a messages
// request gets the API's 400 invalid_request_error.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/servers/demo_choice.hpp"
#include "testkit/servers/model.hpp"

namespace testkit {

struct DemoOptions {
  // Waited before each text fragment.
  std::chrono::milliseconds pace{30};
};

// The reply to one request body.
ModelReply demoReply(std::string_view requestBody, const DemoOptions& options = {});

FakeModel::Responder demoResponder(DemoOptions options = {});

// The name of the tool the demo picks for a question among `catalog`; none
// when no word of the question fits any tool.
std::optional<std::string> demoToolFor(std::string_view question,
                                       const std::vector<CatalogTool>& catalog);

}  // namespace testkit
