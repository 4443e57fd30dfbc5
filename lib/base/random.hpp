// Unpredictable bytes from the kernel's cryptographic random source, for
// WebSocket masking keys and upgrade keys and the seed of event identifiers.
// Read straight from the kernel rather than through the TLS library, whose
// generator costs memory and set-up a connection without TLS has no use for.
//
//   std::array<std::uint8_t, 16> nonce;
//   if (!tv::cryptoRandom(nonce.data(), nonce.size())) return fail("no random bytes");
//
// Safe from any thread. Blocks only while the kernel's pool is not yet
// initialised, early at boot. False when the kernel refuses (no getrandom, a
// seccomp filter): `out` is then partly written and must not be used.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {

[[nodiscard]] bool cryptoRandom(std::uint8_t* out, std::size_t size);

}  // namespace tv
