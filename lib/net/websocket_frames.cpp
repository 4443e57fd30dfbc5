/*
 * Builds masked client frames and turns the server's bytes back into messages and control frames.
 * FrameReader::next gathers a header byte by byte, startFrame checks it and sets up the payload
 * state, and the payload then goes to control_ or message_ until remaining_ reaches zero. Control
 * frames have their own buffer, so one that arrives between the fragments of a message leaves that
 * message intact. All progress lives in members, so a call can stop at any byte and the next one
 * resumes there.
 */
#include "lib/net/websocket_frames.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"

namespace tv::net::ws {

namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kReservedBits = 0x70;
constexpr std::uint8_t kOpcodeBits = 0x0F;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint8_t kLengthBits = 0x7F;
constexpr std::uint8_t kLength16 = 126;
constexpr std::uint8_t kLength64 = 127;

// The top bit of the four-bit opcode marks a control frame: 0x8, 0x9 and 0xA have it, 0x0 to 0x2
// do not.
bool isControl(Opcode opcode) {
  return (static_cast<std::uint8_t>(opcode) & 0x8) != 0;
}

// Copies `size` bytes from `from` to `to`, each XORed with the key byte of
// its position: eight bytes at a time, since eight is a multiple of four.
void maskedCopy(char* to, const char* from, std::size_t size, MaskKey key) {
  // Loading the key with memcpy keeps its bytes in memory order, so they line up with the payload
  // bytes on a machine of either endianness.
  std::uint32_t key32;
  std::memcpy(&key32, key.data(), sizeof key32);
  const std::uint64_t key64 = (std::uint64_t{key32} << 32) | key32;
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, from + at, sizeof word);
    word ^= key64;
    std::memcpy(to + at, &word, sizeof word);
  }
  // `at` is a multiple of eight here, so the tail starts again at key byte 0: with 13 bytes,
  // positions 8 to 12 use key bytes 0, 1, 2, 3, 0.
  for (; at < size; ++at) to[at] = static_cast<char>(from[at] ^ key[at & 3]);
}

// The header length once its first two bytes are known.
std::size_t headerLength(std::uint8_t second) {
  // A second byte of 0x7E gives 2 + 2 = 4 bytes; 0xFF gives 2 + 8 + 4 = 14, which is all that the
  // reader's header_ can hold.
  const std::uint8_t length = second & kLengthBits;
  std::size_t size = 2;
  if (length == kLength16) size += 2;
  if (length == kLength64) size += 8;
  if ((second & kMaskBit) != 0) size += 4;
  return size;
}

}  // namespace

void appendFrame(std::string& out, Opcode opcode, std::string_view payload, MaskKey key) {
  std::uint8_t header[14];
  std::size_t size = 0;
  header[size++] = kFin | static_cast<std::uint8_t>(opcode);
  const std::uint64_t length = payload.size();
  // Up to 125 the length fits in the second byte, since 126 and 127 announce a longer field. A
  // payload of 300 bytes is written as 126, 0x01, 0x2C, most significant byte first.
  if (length < kLength16) {
    header[size++] = kMaskBit | static_cast<std::uint8_t>(length);
  } else if (length <= 0xFFFF) {
    header[size++] = kMaskBit | kLength16;
    header[size++] = static_cast<std::uint8_t>(length >> 8);
    header[size++] = static_cast<std::uint8_t>(length);
  } else {
    header[size++] = kMaskBit | kLength64;
    for (int shift = 56; shift >= 0; shift -= 8) {
      header[size++] = static_cast<std::uint8_t>(length >> shift);
    }
  }
  std::memcpy(header + size, key.data(), key.size());
  size += key.size();

  // `payload` must not view into `out`: the resize may move the storage, which is also why data()
  // is read only afterwards.
  const std::size_t start = out.size();
  out.resize(start + size + payload.size());
  std::memcpy(out.data() + start, header, size);
  maskedCopy(out.data() + start + size, payload.data(), payload.size(), key);
}

std::size_t frameSize(std::size_t payloadSize) {
  // The thresholds must match appendFrame's: a payload of 125 bytes makes a frame of 131, one of
  // 126 makes 134.
  const std::size_t lengthBytes = payloadSize < kLength16 ? 0 : payloadSize <= 0xFFFF ? 2 : 8;
  return 2 + lengthBytes + sizeof(MaskKey) + payloadSize;
}

std::optional<MaskKey> MaskKeys::next() {
  // The pool starts out as used up, so the first call draws. Its size is a multiple of the key
  // size, so used_ lands exactly on the end; after a failed draw it stays there, and no old key is
  // handed out again.
  if (used_ == pool_.size()) {
    if (!source_(pool_.data(), pool_.size())) return std::nullopt;
    used_ = 0;
  }
  MaskKey key;
  std::memcpy(key.data(), pool_.data() + used_, key.size());
  used_ += key.size();
  return key;
}

Incoming FrameReader::failWith(std::string message) {
  error_ = std::move(message);
  return Incoming{Incoming::Kind::error, {}, *error_};
}

const char* FrameReader::startFrame() {
  const std::uint8_t first = header_[0];
  const std::uint8_t second = header_[1];
  fin_ = (first & kFin) != 0;
  opcode_ = static_cast<Opcode>(first & kOpcodeBits);
  std::uint64_t length = second & kLengthBits;
  if (length == kLength16) {
    length = (std::uint64_t{header_[2]} << 8) | header_[3];
  } else if (length == kLength64) {
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | header_[i];
  }
  // The header's length fields are already decoded, so the next frame can gather its header from
  // the start.
  headerSize_ = 0;

  if ((first & kReservedBits) != 0) return "reserved bits set";
  if ((second & kMaskBit) != 0) return "masked frame from the server";
  if (length >> 63 != 0) return "frame length out of range";
  switch (opcode_) {
    case Opcode::close:
    case Opcode::ping:
    case Opcode::pong:
      if (!fin_) return "fragmented control frame";
      if (length > kMaxControlPayload) return "control frame too long";
      break;
    case Opcode::continuation:
      if (!inMessage_) return "continuation frame outside a message";
      break;
    case Opcode::text:
    case Opcode::binary:
      if (inMessage_) return "new message inside a fragmented one";
      // Set for an unfragmented message too; next() clears it at the frame with FIN.
      inMessage_ = true;
      break;
    default:
      return "unknown opcode";
  }
  // Both terms are below 2^63, so the sum cannot wrap.
  if (!isControl(opcode_) && !skipping_ && message_.size() + length > maxMessageBytes_) {
    // The flag lasts until the message's final frame, which keeps later fragments from being
    // reported again. With a limit of 10, fragments of 6 and 5 bytes give skippedSize_ 11, and the
    // 6 bytes held are released.
    skipping_ = true;
    skipBegan_ = true;
    skippedSize_ = message_.size() + length;
    message_ = std::string();  // gives its storage back
  }
  // A length of zero still enters the payload state, and next() then completes the frame without
  // needing another byte.
  remaining_ = length;
  inPayload_ = true;
  return nullptr;
}

// An empty result means the body is acceptable. The body must not be one byte long, which next()
// rules out before calling.
std::string FrameReader::closeProblem() const {
  if (control_.empty()) return {};
  // The casts stop a signed char from spreading its sign bit: 0x03 0xE8 must give 1000.
  const unsigned status = (static_cast<unsigned>(static_cast<std::uint8_t>(control_[0])) << 8) |
                          static_cast<std::uint8_t>(control_[1]);
  // Below 1000 nothing is assigned; 1004 is reserved; 1005, 1006 and 1015
  // only stand, in an endpoint's own reports, for a close without a status,
  // a connection lost without a close frame and a failed TLS handshake;
  // 1016 to 2999 are kept for the protocol's own later use.
  const bool forbidden = status < 1000 || status == 1004 || status == 1005 || status == 1006 ||
                         status == 1015 || (status >= 1016 && status <= 2999);
  if (forbidden) return concat("close frame with status ", status, ", which no peer may send");
  for (std::string_view reason = std::string_view(control_).substr(2); !reason.empty();) {
    const std::size_t length = decodeUtf8(reason).length;
    if (length == 0) return "close frame whose reason is not UTF-8";
    reason.remove_prefix(length);
  }
  return {};
}

Incoming FrameReader::next(std::string_view& input) {
  if (error_) return Incoming{Incoming::Kind::error, {}, *error_};
  for (;;) {
    if (!inPayload_) {
      // The order of the tests matters: until two bytes are in, header_[1] still belongs to the
      // previous frame.
      while (headerSize_ < 2 || headerSize_ < headerLength(header_[1])) {
        if (input.empty()) return {};
        header_[headerSize_++] = static_cast<std::uint8_t>(input.front());
        input.remove_prefix(1);
      }
      if (const char* broken = startFrame()) return failWith(broken);
      // Reported before any payload is taken; the next call finds inPayload_ set and goes on
      // dropping bytes.
      if (std::exchange(skipBegan_, false)) {
        return Incoming{Incoming::Kind::skipped, {}, {}, skippedSize_};
      }
    }

    const std::size_t taken =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
    if (isControl(opcode_)) {
      control_.append(input.data(), taken);
    } else if (!skipping_) {
      message_.append(input.data(), taken);
    }
    input.remove_prefix(taken);
    remaining_ -= taken;
    if (remaining_ > 0) return {};
    inPayload_ = false;

    switch (opcode_) {
      case Opcode::ping:
        return Incoming{Incoming::Kind::ping, std::exchange(control_, {}), {}};
      case Opcode::pong:
        return Incoming{Incoming::Kind::pong, std::exchange(control_, {}), {}};
      case Opcode::close:
        // A status code takes two bytes: one byte alone is no close frame.
        if (control_.size() == 1) return failWith("close frame with a one-byte body");
        if (std::string problem = closeProblem(); !problem.empty()) {
          return failWith(std::move(problem));
        }
        return Incoming{Incoming::Kind::close, std::exchange(control_, {}), {}};
      default:
        // More fragments follow, so message_ is kept and the loop goes on to the next header.
        if (!fin_) continue;
        inMessage_ = false;
        // The skipped message was reported when it crossed the limit, so its end yields no item.
        if (std::exchange(skipping_, false)) continue;
        return Incoming{Incoming::Kind::message, std::exchange(message_, {}), {}};
    }
  }
}

}  // namespace tv::net::ws
