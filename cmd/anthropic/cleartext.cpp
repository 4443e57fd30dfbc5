/*
 * Checks the hub URL and then the model's base URL with one shared test, and turns each hit into a
 * line of text for the caller to print. Nothing is logged or refused here, and an empty result
 * means that neither URL matched.
 */
#include "cmd/anthropic/cleartext.hpp"

#include "lib/base/strings.hpp"
#include "lib/net/loggable_url.hpp"
#include "lib/net/proxy.hpp"
#include "lib/net/transport.hpp"

namespace anthropic {

namespace {

bool leavesThisMachineInClear(std::string_view url) {
  tv::Result<tv::net::ParsedURL> parsed = tv::net::parseURL(url);
  // The order matters: `parsed` is tested before its target is read, so a URL that does not parse
  // yields false.
  return parsed && !parsed->target.secure() && !tv::net::isLoopbackHost(parsed->target.host);
}

}  // namespace

std::vector<std::string> cleartextWarnings(const Config& cfg, const char* modelBaseURL) {
  std::vector<std::string> warnings;
  if (leavesThisMachineInClear(cfg.TradevaneWSURL)) {
    warnings.push_back(tv::concat("warning: tradevane_ws_url ",
                                  tv::net::loggableURL(cfg.TradevaneWSURL),
                                  " is not encrypted: the hub API key and every message cross the "
                                  "network in clear (use wss://)"));
  }
  // The null test comes first because building a string_view from a null pointer is undefined.
  if (modelBaseURL != nullptr && leavesThisMachineInClear(modelBaseURL)) {
    warnings.push_back(tv::concat("warning: ANTHROPIC_BASE_URL ",
                                  tv::net::loggableURL(modelBaseURL),
                                  " is not encrypted: the model API key and every message cross "
                                  "the network in clear (use https://)"));
  }
  return warnings;
}

}  // namespace anthropic
