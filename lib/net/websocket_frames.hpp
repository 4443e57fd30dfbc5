// The framing of an established WebSocket connection, as its client speaks
// it: frames this client sends are masked, each with a fresh unpredictable
// key; frames from the server are taken from whatever the socket delivered,
// many in one read or one across many reads, and reassembled into messages.
//
//   ws::appendFrame(batch, ws::Opcode::text, json, *keys.next());
//   ws::Incoming item = reader.next(received);  // needMore: read again
//
// No extension is ever negotiated, so the reserved bits must be clear. A
// message holds at most the reader's limit, its fragments counted together:
// a larger one is reported once, when a frame header shows it crosses the
// limit, and its bytes are dropped as they arrive, so a frame that declares
// any length (up to 2^63 - 1 bytes) never makes the reader hold more than
// the limit. The bytes held are those of the message being gathered.
// A close frame's status must be one a peer may send, and its reason UTF-8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/random.hpp"

namespace tv::net::ws {

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

using MaskKey = std::array<std::uint8_t, 4>;

// The largest payload of a control frame.
inline constexpr std::size_t kMaxControlPayload = 125;

// Appends one whole frame (FIN set) carrying `payload`, masked with `key`.
void appendFrame(std::string& out, Opcode opcode, std::string_view payload, MaskKey key);

// The bytes of the frame appendFrame makes for a payload of `payloadSize`
// bytes: header, key and payload.
std::size_t frameSize(std::size_t payloadSize);

// Masking keys from the kernel's random source, drawn a thousand at a time
// so that a frame costs no system call.
class MaskKeys {
 public:
  // Fills `size` bytes at `out`, or returns false.
  using Source = bool (*)(std::uint8_t* out, std::size_t size);

  // Tests pass a source of their own; the service takes the default.
  explicit MaskKeys(Source source = &cryptoRandom) : source_(source) {}

  // A fresh key; none when the source fails (the next call draws again).
  std::optional<MaskKey> next();

 private:
  Source source_;
  std::array<std::uint8_t, 4096> pool_{};
  std::size_t used_ = pool_.size();
};

// One thing the server sent.
struct Incoming {
  enum class Kind { needMore, message, ping, pong, close, skipped, error };
  Kind kind = Kind::needMore;
  // A whole message (text or binary alike), or a control frame's data; for a
  // close frame, its status code and reason as received.
  std::string payload;
  // Kind error: what was wrong with the server's frames.
  std::string error;
  // Kind skipped: a message above the limit began, and its bytes will be
  // dropped; its length as far as the frame headers told (the fragments to
  // come may add more).
  std::uint64_t size = 0;
};

// Reads the server's frames incrementally.
class FrameReader {
 public:
  static constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

  explicit FrameReader(std::uint64_t maxMessageBytes = kNoLimit)
      : maxMessageBytes_(maxMessageBytes) {}

  // Takes bytes from the front of `input` until one item is complete and
  // returns it, leaving the rest in `input`; needMore once every byte is
  // taken without completing one. After an error, every call returns it.
  Incoming next(std::string_view& input);

 private:
  // Starts the frame whose header was gathered; what is wrong with it, if
  // anything.
  const char* startFrame();
  // What is wrong with the close frame's body in control_, if anything.
  std::string closeProblem() const;
  Incoming failWith(std::string message);

  std::uint64_t maxMessageBytes_;
  // A header arrives in pieces too: its bytes so far.
  std::array<std::uint8_t, 14> header_{};
  std::size_t headerSize_ = 0;
  bool inPayload_ = false;
  std::uint64_t remaining_ = 0;
  Opcode opcode_ = Opcode::continuation;
  bool fin_ = false;
  bool inMessage_ = false;  // a fragmented message has begun
  bool skipping_ = false;   // the message is above the limit: its bytes are dropped
  bool skipBegan_ = false;  // the frame just started made it so
  std::uint64_t skippedSize_ = 0;
  std::string message_;
  std::string control_;
  std::optional<std::string> error_;
};

}  // namespace tv::net::ws
