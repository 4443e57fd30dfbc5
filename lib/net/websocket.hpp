// A WebSocket client connection: dial a ws or wss URL (through the proxy the
// environment names, TLS verifying the peer), then read whole messages and
// write text messages, one at a time or many with one write. Pings and
// close frames from the peer are answered while a read is pending.
//
//   Result<WebSocket> ws = co_await dialWebSocket(ctx, "wss://hub.test/ws", headers);
//   Result<void> sent = co_await ws->writeText(frame, Clock::now() + 5s);
//   Result<std::string> message = co_await ws->read();
//
// The upgrade is an HTTP/1.1 exchange; after it the framing is this
// client's own, so that many messages can share one write: writeMessages
// frames as many as a batch holds, in place, into a buffer the connection
// keeps, and writes them at once. The answers to the peer's pings and close
// frame go through the same writes, between the caller's, never inside a
// frame of theirs. At most one pong is owed at a time, carrying the latest
// ping's data: pings that arrive faster than they can be answered cost no
// memory. Once the peer's close frame has been read, nothing but the answer
// to it goes out.
//
// One read and one write may be pending at the same time, from different
// tasks; close() may be called at any time from a third. Everything runs on
// the executor of the context given to the dial.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tv::net {

// Extra request headers, name and value, sent in this order.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct DialOptions {
  // Bounds the whole dial: TCP connection, proxy tunnel, TLS, upgrade.
  std::chrono::milliseconds limit{45000};
  // Bounds each write of the answers to the peer's pings and close frame:
  // when it passes, the connection is closed and the read fails with a
  // deadline_exceeded error, so a peer that stops reading cannot hold it.
  std::chrono::milliseconds answerLimit{5000};
  // The most bytes one message may hold, its fragments counted together. A
  // larger message is never stored: its bytes are dropped as they arrive,
  // onSkippedMessage is called once (on the reading task, with the length
  // the frame headers told so far) as soon as a header shows the message
  // crosses the limit, and the read goes on with the next message. A frame
  // that declares more than will ever arrive is dropped for as long as its
  // bytes come.
  std::uint64_t maxMessageBytes = std::numeric_limits<std::uint64_t>::max();
  std::function<void(std::uint64_t size)> onSkippedMessage;
};

class WebSocket {
 public:
  using Clock = std::chrono::steady_clock;

  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // Reads the next whole message, text or binary, of at most the dial's
  // maxMessageBytes. When the deadline passes first, the connection is
  // closed and the read fails with a deadline_exceeded error; the
  // connection is unusable after any failure. The read fails as well when
  // the peer's frames break the protocol (a close frame with a status no
  // peer may send, or a reason that is not UTF-8, among them: the
  // connection is then closed without an answer), when the peer closed
  // (after the answer went out and the peer ended TCP, for at most 5
  // seconds), and when an answer to the peer outlives the dial's
  // answerLimit.
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> read(
      std::optional<Clock::time_point> deadline = std::nullopt);

  // Writes one text message, as a single frame. A passed deadline closes the
  // connection and fails the write with a deadline_exceeded error.
  [[nodiscard]] boost::asio::awaitable<Result<void>> writeText(
      std::string_view text, std::optional<Clock::time_point> deadline = std::nullopt);

  // A write of messages carries at most this many bytes of frames: messages
  // are framed until the frames reach it, so the last may cross it, and a
  // first one however large goes alone.
  static constexpr std::size_t kWriteBatchBytes = 64 * 1024;
  // The storage of the frame buffer kept from one write to the next. Only a
  // single message larger than a batch grows the buffer past it; that
  // storage is given back after its write.
  static constexpr std::size_t kFrameBufferKeep = 256 * 1024;

  struct MessagesWritten {
    Result<void> result;
    // How many of the messages, from the first, the socket took whole (also
    // when the write failed): those were handed to the network.
    std::size_t messages = 0;
    // How many the write carried, those taken included.
    std::size_t framed = 0;
  };
  // Frames text messages from the start of `messages`, as many as a write
  // carries (kWriteBatchBytes; at least one), each masked with a fresh key,
  // into the connection's frame buffer, and writes them with one write
  // (the peer's pending control answers may go first, and those owed
  // meanwhile follow once). The caller writes the rest with the next calls.
  // A passed deadline closes the connection and fails the write with a
  // deadline_exceeded error. Once the peer's close frame has been read, the
  // write fails at once with nothing written: `messages` counts only those
  // handed to the network before this client's answering close frame. An
  // empty span writes nothing. `messages` must stay alive until the write
  // ends.
  [[nodiscard]] boost::asio::awaitable<MessagesWritten> writeMessages(
      std::span<const std::string> messages,
      std::optional<Clock::time_point> deadline = std::nullopt);

  // Sends a ping with no data, to learn whether the peer still answers: it
  // goes out as the answers to the peer do, at once when no write is under
  // way and right after the one that is (never inside a frame of the
  // caller's), within the dial's answerLimit. Fails when it cannot go out
  // (the connection has ended or its close frame was read). Any task may
  // call it, one at a time.
  [[nodiscard]] boost::asio::awaitable<Result<void>> ping();

  // When bytes from the peer last arrived (a message, a control frame, a
  // pong, or a piece of one), as the pending read took them; the end of the
  // upgrade before the first. Only a connection being read learns of them.
  Clock::time_point lastReceived() const;

  // The storage the frame buffer holds between writes, for tests.
  std::size_t frameBufferCapacity() const;

  // Closes the network connection without a close frame; pending and later
  // reads and writes fail. Safe to call more than once.
  void close();

  class Impl;

 private:
  friend boost::asio::awaitable<Result<WebSocket>> dialWebSocket(const Context&, std::string_view,
                                                                 const Headers&, DialOptions);
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Dials `url` (ws or wss) with `headers` added to the upgrade request; no
// subprotocol and no compression are asked for, and the answer must prove
// the upgrade (status 101, Sec-WebSocket-Accept for the request's key).
// Ends early with the context's error when `ctx` ends, and with a
// deadline_exceeded error when options.limit passes. When the server
// answers the upgrade with another status than 101, the returned error's
// own kind is http_status and code() is that status; no failure of an
// earlier step (a proxy refusing the tunnel included) has that kind at the
// top of its chain.
[[nodiscard]] boost::asio::awaitable<Result<WebSocket>> dialWebSocket(const Context& ctx,
                                                                      std::string_view url,
                                                                      const Headers& headers,
                                                                      DialOptions options = {});

}  // namespace tv::net
