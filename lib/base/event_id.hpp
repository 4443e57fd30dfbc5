// Event identifiers and timestamps of published envelopes.
//
//   std::string id = tv::newEventID();      // e.g. "d0rb1s3mb0a8q0e2sbn0"
//   std::int64_t ts = tv::nowUnixNanos();
//
// An identifier is 12 bytes shown as 20 characters of the lower-case base32
// alphabet with extended hex digits ("0-9a-v"): 4 bytes of wall-clock seconds
// (big-endian), 3 bytes of the SHA-256 of the machine identifier, 2 bytes of
// the process number, 3 bytes of a process-wide counter. The texts sort by
// creation second, and within one second and one process by the counter
// (until its 24 bits wrap). Safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tv {

[[nodiscard]] std::string newEventID();
// The same, written over `id`, whose storage is kept: a publisher that makes
// an identifier for every text fragment reuses one string.
void newEventID(std::string& id);

// The service's name, which starts the generator's one log line (written
// when the kernel's random source fails at the first identifier); until it
// is set, "anthropic". Call at start, before the first identifier.
void setEventIDLogName(std::string_view name);

// The wall clock as nanoseconds since the Unix epoch.
[[nodiscard]] std::int64_t nowUnixNanos();

namespace internal {
// Writes over `text` the 20-character text of 12 identifier bytes: 96 bits
// plus four zero bits, cut into twenty 5-bit groups.
void formatEventID(const std::array<std::uint8_t, 12>& bytes, std::string& text);
}  // namespace internal

}  // namespace tv
