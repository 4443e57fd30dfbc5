// WebSocket frames as the other side of the connection writes and reads
// them, for tests of the client's framing: frames a server sends (never
// masked) and the client's frames taken apart (mask bit, key, payload).
//
//   std::string stream = testsupport::serverFrame(tv::net::ws::Opcode::text, "hi");
//   testsupport::ClientFrame frame = testsupport::parseClientFrame(bytes);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/net/websocket_frames.hpp"

namespace testsupport {

// The length of a frame in its shortest form, or in a longer one (which
// the protocol allows a reader to take).
enum class LengthForm { shortest, sixteenBits, sixtyFourBits };

inline std::string serverFrame(tv::net::ws::Opcode opcode, std::string_view payload,
                               bool fin = true, std::uint8_t extraBits = 0,
                               LengthForm form = LengthForm::shortest) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | extraBits | static_cast<int>(opcode)));
  const std::uint64_t length = payload.size();
  if (length < 126 && form == LengthForm::shortest) {
    out.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF && form != LengthForm::sixtyFourBits) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  }
  out.append(payload);
  return out;
}

struct ClientFrame {
  bool fin = false;
  int opcode = -1;
  bool masked = false;
  tv::net::ws::MaskKey key{};
  std::string payload;   // unmasked
  std::size_t size = 0;  // bytes of the whole frame
};

// The client frame at the front of `bytes`; none while it is incomplete.
inline std::optional<ClientFrame> parseClientFrame(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
  ClientFrame out;
  out.fin = (byte(0) & 0x80) != 0;
  out.opcode = byte(0) & 0x0F;
  out.masked = (byte(1) & 0x80) != 0;
  std::uint64_t length = byte(1) & 0x7F;
  std::size_t at = 2;
  const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (bytes.size() < at + extended + (out.masked ? 4 : 0)) return std::nullopt;
  if (extended != 0) {
    length = 0;
    for (std::size_t end = at + extended; at < end; ++at) length = (length << 8) | byte(at);
  }
  if (out.masked) {
    for (std::size_t i = 0; i < 4; ++i) out.key[i] = byte(at + i);
    at += 4;
  }
  if (bytes.size() < at + length) return std::nullopt;
  out.payload = std::string(bytes.substr(at, length));
  if (out.masked) {
    for (std::size_t i = 0; i < out.payload.size(); ++i) {
      out.payload[i] = static_cast<char>(out.payload[i] ^ out.key[i % 4]);
    }
  }
  out.size = at + length;
  return out;
}

}  // namespace testsupport
