// The demo mode of the fake model: a responder that answers like an agent
// from the request alone, so that the service can be shown at work without
// the real API. A question gets a short lead text and a call of the fitting
// tool among those the request offers; a message holding tool results gets a
// short answer that sums them up. Text is streamed a word or two per
// fragment at a readable pace.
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

#include "testkit/model.hpp"

namespace testkit {

struct DemoOptions {
  // Waited before each text fragment.
  std::chrono::milliseconds pace{30};
};

// The reply to one request body.
ModelReply demoReply(std::string_view requestBody, const DemoOptions& options = {});

FakeModel::Responder demoResponder(DemoOptions options = {});

// The tool the demo calls for a question: the first of these that the
// question mentions and `offered` holds: positions -> get_positions,
// route(s) -> list_routes, status/health -> get_status,
// account(s)/balance -> get_accounts, open order(s) -> get_open_orders,
// history -> get_order_history, replay/market/price -> replay,
// explore -> explore. Words compare without regard to case.
std::optional<std::string> demoToolFor(std::string_view question,
                                       const std::vector<std::string>& offered);

}  // namespace testkit
