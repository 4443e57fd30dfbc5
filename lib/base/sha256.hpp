// SHA-256 of a byte string, computed here rather than by the TLS library:
// the service hashes once at start (the machine part of event identifiers),
// and the TLS library's first digest loads its configuration and algorithm
// tables, about 2 MiB of resident memory, in a process that may never use TLS.
//
//   std::array<std::uint8_t, 32> digest = tv::sha256(machineId);
//   std::copy_n(digest.begin(), 3, machine.begin());
//
// The whole message at once; not for secrets (no care against timing).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tv {

[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::string_view message);

}  // namespace tv
