// The start's warnings about bearer keys that would cross the network in
// clear: which hub and model URLs give one, and that the line names the URL
// without its user information.
#include "cmd/anthropic/cleartext.hpp"

#include <gtest/gtest.h>

namespace anthropic {
namespace {

TEST(CleartextWarnings, OnlyPlainURLsToAnotherMachineWarn) {
  struct Case {
    const char* hub;
    const char* model;  // nullptr: ANTHROPIC_BASE_URL unset
    std::vector<std::string> want;
  };
  const std::string hubTail =
      " is not encrypted: the hub API key and every message cross the network in clear (use "
      "wss://)";
  const std::string modelTail =
      " is not encrypted: the model API key and every message cross the network in clear (use "
      "https://)";
  const Case cases[] = {
      {"ws://127.0.0.1:8080/ws", nullptr, {}},
      {"ws://localhost:8080/ws", "http://127.0.0.2:9000", {}},
      {"ws://[::1]:8080/ws", "", {}},
      {"wss://hub.example/ws", "https://model.example", {}},
      {"ws://svc:PASSWORD@hub.example:8080/ws?token=T",
       nullptr,
       {"warning: tradevane_ws_url ws://hub.example:8080/ws" + hubTail}},
      {"WS://10.1.2.3/ws", nullptr, {"warning: tradevane_ws_url ws://10.1.2.3:80/ws" + hubTail}},
      {"wss://hub.example/ws",
       "http://user:PASSWORD@model.example:8080/",
       {"warning: ANTHROPIC_BASE_URL http://model.example:8080/" + modelTail}},
      {"ws://hub.example/ws",
       "http://model.example",
       {"warning: tradevane_ws_url ws://hub.example:80/ws" + hubTail,
        "warning: ANTHROPIC_BASE_URL http://model.example:80" + modelTail}},
      // Not a URL: its dial fails and says so.
      {"ws://hub.example:port/ws", "not a url", {}},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.TradevaneWSURL = c.hub;
    EXPECT_EQ(cleartextWarnings(cfg, c.model), c.want) << c.hub << " " << (c.model ? c.model : "");
  }
}

}  // namespace
}  // namespace anthropic
