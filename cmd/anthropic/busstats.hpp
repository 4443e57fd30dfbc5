// What the hub connection counts as it runs, for the service's metrics and
// health answer: plain fields on the event loop's thread, written where
// each event happens and read when someone asks.
#pragma once

#include <cstdint>
#include <string>

namespace anthropic {

struct busStats {
  // A connection is subscribed and its reader and writer run.
  bool connected = false;
  // Connections that reached that point since start.
  std::uint64_t connections = 0;
  // Commands lost because the write carrying them failed on its own.
  std::uint64_t commandsLost = 0;
  // Why the last connection ended; empty while none has failed.
  std::string lastFailure;
};

}  // namespace anthropic
