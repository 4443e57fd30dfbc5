// The start's warnings about keys that would cross the network unencrypted:
// a ws:// hub URL (its REST base is the http:// one derived from it) or an
// http:// model base URL to a host other than this machine's loopback sends
// its bearer key, and every message, in clear.
//
//   for (const std::string& line : cleartextWarnings(cfg, std::getenv("ANTHROPIC_BASE_URL")))
//     tv::logLine(tv::concat("anthropic: ", line));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/anthropic/config.hpp"

namespace anthropic {

// One line per such URL, hub first, each naming the URL without its user
// information or query. `modelBaseURL` is the model service's base URL as
// the environment sets it (empty or null: the public https endpoint). A URL
// that does not parse gives no warning: its dial fails and says so.
std::vector<std::string> cleartextWarnings(const Config& cfg, const char* modelBaseURL);

}  // namespace anthropic
