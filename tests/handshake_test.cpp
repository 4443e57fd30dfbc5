// The upgrade headers the hub receives from the service: which are sent for
// a given key, name and connection identifier, spelled canonically.
#include "cmd/anthropic/handshake.hpp"

#include <gtest/gtest.h>

namespace anthropic {
namespace {

// Compares the header lists built for chosen keys, names and connection identifiers with the lists
// written out in a table, where an empty string means that the value is not there and its header
// is left out.
struct HeaderCase {
  const char* what;
  const char* apiKey;
  const char* name;
  const char* cid;
  tv::net::Headers want;
};

TEST(Handshake, ConnectHeadersFollowKeyNameAndCid) {
  // The protocol version depends on the name: without a name both are missing, even when a key and
  // an identifier are given. The key and the identifier each decide about their own header alone.
  const HeaderCase cases[] = {
      {"everything",
       "k1",
       "anthropic",
       "c1",
       {{"Authorization", "Bearer k1"},
        {"X-Service-Name", "anthropic"},
        {"X-Protocol-Version", "1.1"},
        {"X-Service-Cid", "c1"}}},
      {"first dial has no cid",
       "k1",
       "anthropic",
       "",
       {{"Authorization", "Bearer k1"},
        {"X-Service-Name", "anthropic"},
        {"X-Protocol-Version", "1.1"}}},
      {"no key, no Authorization",
       "",
       "anthropic",
       "",
       {{"X-Service-Name", "anthropic"}, {"X-Protocol-Version", "1.1"}}},
      {"no name, no name or version",
       "k1",
       "",
       "c1",
       {{"Authorization", "Bearer k1"}, {"X-Service-Cid", "c1"}}},
      {"nothing at all", "", "", "", {}},
  };
  for (const HeaderCase& c : cases) {
    EXPECT_EQ(ConnectHeaders(c.apiKey, c.name, c.cid), c.want) << c.what;
  }
}

TEST(Handshake, APIKeyHeaderIsTheBearerKeyOrNothing) {
  // An empty key gives an empty list, not an Authorization header with a bare "Bearer".
  EXPECT_EQ(APIKeyHeader("secret"), (tv::net::Headers{{"Authorization", "Bearer secret"}}));
  EXPECT_TRUE(APIKeyHeader("").empty());
}

}  // namespace
}  // namespace anthropic
