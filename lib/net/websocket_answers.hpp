// What a WebSocket client owes its peer's control frames, as a value: a
// pong for the latest ping, a ping of its own when it asked for one (to learn
// whether the peer still answers), and once the peer's close frame was read,
// the answer to it (its status, no reason), after which nothing else goes
// out.
// The connection notes what it read, frames what is owed into the next
// write, and asks before writing a message whether it may.
//
//   answers.ping(payload);                       // a ping was read
//   if (answers.owed()) answers.appendOwed(frames, keys);
//
// At most one pong is owed at a time, carrying the latest ping's data:
// pings that come faster than they can be answered cost no memory. No I/O
// here; the caller writes the frames.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/net/websocket_frames.hpp"

namespace tv::net::ws {

class OwedAnswers {
 public:
  // A ping with `payload` (at most kMaxControlPayload bytes) was read: its
  // pong is owed, in place of an earlier one not yet framed. None is owed
  // once the answer to a close frame was framed.
  void ping(std::string_view payload);

  // A ping of this client's own, with no data, is owed; one at a time. None
  // is owed once the answer to a close frame was framed.
  void pingPeer() { ownPingOwed_ = true; }

  // The peer's close frame, with `payload` (status and reason), was read:
  // its answer is owed, carrying the status alone.
  void close(std::string_view payload);

  // Whether the peer's close frame was read: from then on nothing but the
  // owed answers may be written.
  bool closeReceived() const { return closeReceived_; }

  // Whether an answer waits to be framed.
  bool owed() const { return ((pongOwed_ || ownPingOwed_) && !closeSent_) || closeOwed_; }

  // Appends the owed frames to `out` (the pong, then the own ping, then the
  // close answer),
  // each masked with a fresh key from `keys`; they are then no longer owed.
  // False when a key could not be drawn: an answer is then missing from
  // `out`, and the connection must end, since no frame may go out
  // unmasked.
  [[nodiscard]] bool appendOwed(std::string& out, MaskKeys& keys);

  // Why the connection ended after the peer's close frame: "websocket:
  // closed by the peer", with the frame's status when it carried one.
  Error closedByPeer() const;

 private:
  bool pongOwed_ = false;
  bool ownPingOwed_ = false;
  std::array<char, kMaxControlPayload> pong_{};
  std::size_t pongSize_ = 0;
  bool closeReceived_ = false;
  bool closeOwed_ = false;
  bool closeSent_ = false;
  std::array<char, 2> closeStatus_{};
  std::size_t closeStatusSize_ = 0;
};

}  // namespace tv::net::ws
