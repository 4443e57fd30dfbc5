/*
 * Keeps what is owed to the peer as flags and small stored payloads, which appendOwed turns into
 * masked frames and clears, so repeated requests between two writes collapse into one frame.
 */
#include "lib/net/websocket_answers.hpp"

#include <optional>

#include "lib/base/strings.hpp"

namespace tv::net::ws {

void OwedAnswers::ping(std::string_view payload) {
  pongOwed_ = true;
  pongSize_ = payload.copy(pong_.data(), pong_.size());
}

void OwedAnswers::close(std::string_view payload) {
  closeReceived_ = true;
  closeOwed_ = true;
  closeStatusSize_ = payload.substr(0, 2).copy(closeStatus_.data(), closeStatus_.size());
}

bool OwedAnswers::appendOwed(std::string& out, MaskKeys& keys) {
  bool masked = true;
  const auto append = [&](Opcode opcode, std::string_view payload) {
    if (std::optional<MaskKey> key = keys.next()) {
      appendFrame(out, opcode, payload, *key);
    } else {
      masked = false;
    }
  };
  if (pongOwed_ && !closeSent_) {
    pongOwed_ = false;
    append(Opcode::pong, std::string_view(pong_.data(), pongSize_));
  }
  if (ownPingOwed_ && !closeSent_) {
    ownPingOwed_ = false;
    append(Opcode::ping, {});
  }
  // Close is framed last, so a pong or ping owed in the same call precedes it; closeSent_ then
  // holds back later ones.
  if (closeOwed_) {
    closeOwed_ = false;
    closeSent_ = true;
    append(Opcode::close, std::string_view(closeStatus_.data(), closeStatusSize_));
  }
  return masked;
}

Error OwedAnswers::closedByPeer() const {
  if (closeStatusSize_ < 2) return Error("websocket: closed by the peer");
  // High byte first: 0x03 0xE8 gives 3 * 256 + 232 = 1000. The unsigned char casts keep 0xE8 from
  // going negative where char is signed.
  const unsigned code = (static_cast<unsigned>(static_cast<unsigned char>(closeStatus_[0])) << 8) |
                        static_cast<unsigned char>(closeStatus_[1]);
  return Error(concat("websocket: closed by the peer with status ", code));
}

}  // namespace tv::net::ws
