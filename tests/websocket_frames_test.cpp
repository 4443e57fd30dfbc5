// The framing of an established WebSocket connection, without sockets: the
// server's frames read from any split of the byte stream (every boundary, one
// byte at a time, all at once), the frames the server must not send (close
// frames with a status or reason no peer may send among them), messages
// above the limit dropped without being stored, and the client's masked
// frames with their length forms, sizes and fresh keys.
#include "lib/net/websocket_frames.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/ws_frames.hpp"

namespace tv::net::ws {
namespace {

using testsupport::serverFrame;

// One result of FrameReader::next in a form that can be compared and printed. The defaulted ==
// lets a test compare a whole sequence at once, so a missing, extra or misplaced item fails just
// as a wrong payload does.
struct Item {
  Incoming::Kind kind;
  std::string payload;
  friend bool operator==(const Item&, const Item&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Item& item) {
    // The full size comes before at most 20 bytes of payload, so a mismatch on a 70000-byte
    // message stays readable in the failure text.
    return out << static_cast<int>(item.kind) << ":" << item.payload.size() << ":"
               << item.payload.substr(0, 20);
  }
};

// Feeds `pieces` in order and collects every item; stops at an error. A
// skipped message's item carries its reported size as text.
std::vector<Item> readAll(const std::vector<std::string_view>& pieces,
                          std::uint64_t maxMessageBytes = FrameReader::kNoLimit) {
  // One reader serves all the pieces, because the state of a half-read header, payload or
  // fragmented message has to carry over from one piece to the next.
  FrameReader reader(maxMessageBytes);
  std::vector<Item> items;
  for (std::string_view piece : pieces) {
    // A piece may hold several frames, so next is called until it asks for more. Each call moves
    // the start of `piece` past the bytes it took.
    for (;;) {
      Incoming incoming = reader.next(piece);
      if (incoming.kind == Incoming::Kind::needMore) break;
      if (incoming.kind == Incoming::Kind::error) {
        items.push_back({incoming.kind, incoming.error});
        return items;
      }
      if (incoming.kind == Incoming::Kind::skipped) {
        items.push_back({incoming.kind, std::to_string(incoming.size)});
        continue;
      }
      items.push_back({incoming.kind, std::move(incoming.payload)});
    }
    // The next round starts with a new piece and drops the old view, so bytes left here would be
    // lost to the reader. needMore therefore has to mean that the input was consumed whole.
    EXPECT_TRUE(piece.empty()) << "needMore left bytes unread";
  }
  return items;
}

using Kind = Incoming::Kind;

TEST(FrameReader, ReadsFramesSplitOrMergedAtEveryBoundary) {
  // 300 bytes is above the 125 that fit in the first length field, so this frame brings the 16-bit
  // length form into the stream.
  const std::string binary(300, 'b');
  // The status is 0x03E9, which is 1001. The reason is added separately because 'b' is a hex digit
  // and would be read as part of the escape if it followed \xE9 in the same literal.
  const std::string closing = std::string("\x03\xE9", 2) + "bye";
  const std::string stream =
      serverFrame(Opcode::text, "hello") + serverFrame(Opcode::ping, "p1") +
      serverFrame(Opcode::text, "ab", false) + serverFrame(Opcode::ping, "p2") +
      serverFrame(Opcode::continuation, "cd", false) + serverFrame(Opcode::continuation, "ef") +
      serverFrame(Opcode::binary, binary) + serverFrame(Opcode::text, "") +
      serverFrame(Opcode::pong, "x") + serverFrame(Opcode::close, closing);
  // The ping "p2" stands before "abcdef" although it arrived after the fragment "ab": a control
  // frame is handed out at once, while a message waits for its last fragment. The empty text frame
  // is still an item of its own.
  const std::vector<Item> want = {
      {Kind::message, "hello"}, {Kind::ping, "p1"},  {Kind::ping, "p2"}, {Kind::message, "abcdef"},
      {Kind::message, binary},  {Kind::message, ""}, {Kind::pong, "x"},  {Kind::close, closing},
  };
  const std::string_view all = stream;
  EXPECT_EQ(readAll({all}), want) << "all at once";
  for (std::size_t cut = 1; cut < all.size(); ++cut) {
    ASSERT_EQ(readAll({all.substr(0, cut), all.substr(cut)}), want) << "cut at " << cut;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t at = 0; at < all.size(); ++at) bytes.push_back(all.substr(at, 1));
  EXPECT_EQ(readAll(bytes), want) << "one byte at a time";
}

TEST(FrameReader, ReadsTheLongLengthFormAcrossPieces) {
  // 70000 does not fit in 16 bits, so the header has 2 + 8 = 10 bytes and the frame ends at 70010.
  // The cuts 70009, 70010 and 70011 thus fall one byte before the frame's end, exactly on it and
  // one byte into the next frame.
  const std::string large(70000, 'L');
  const std::string stream = serverFrame(Opcode::text, large) + serverFrame(Opcode::text, "next");
  const std::vector<Item> want = {{Kind::message, large}, {Kind::message, "next"}};
  const std::string_view all = stream;
  // Every cut inside the 10-byte header, and a few inside the payload.
  for (std::size_t cut : {1, 2, 3, 5, 9, 10, 11, 4096, 70009, 70010, 70011}) {
    ASSERT_EQ(readAll({all.substr(0, cut), all.substr(cut)}), want) << "cut at " << cut;
  }
}

TEST(FrameReader, RefusesFramesAServerMustNotSend) {
  struct Case {
    const char* what;
    std::string stream;
  };
  // Byte 1 holds the mask bit and the length. 0x80 sets the bit and leaves the length 0, and the
  // four bytes added below are the key, so the frame is complete and only its masking is wrong.
  std::string masked = serverFrame(Opcode::text, "");
  masked[1] = static_cast<char>(0x80);
  masked += std::string(4, '\0');
  // Only the 10 header bytes are kept. Byte 2 is the highest byte of the 64-bit length, so 0x80
  // there sets the top bit, and the reader has to refuse the length without seeing a payload.
  std::string hugeLength = serverFrame(Opcode::text, std::string(70000, 'x')).substr(0, 10);
  hugeLength[2] = static_cast<char>(0x80);
  // The statuses are big-endian, as in 0x03E7 for 999, and several stand right beside permitted
  // ones: 999 below 1000, 1015 above 1014, 2999 below 3000. The explicit size 2 keeps the zero
  // bytes of status 0, where a plain literal would end. ED A0 80 would encode the surrogate
  // U+D800.
  const Case cases[] = {
      {"masked", masked},
      {"a reserved bit", serverFrame(Opcode::text, "a", true, 0x40)},
      {"an unknown opcode", serverFrame(static_cast<Opcode>(0x3), "a")},
      {"a long control frame", serverFrame(Opcode::ping, std::string(126, 'p'))},
      {"a fragmented control frame", serverFrame(Opcode::ping, "p", false)},
      {"a continuation outside a message", serverFrame(Opcode::continuation, "c")},
      {"a message inside a message",
       serverFrame(Opcode::text, "a", false) + serverFrame(Opcode::text, "b")},
      {"a close body of one byte", serverFrame(Opcode::close, "\x03")},
      {"close status 999", serverFrame(Opcode::close, std::string("\x03\xE7", 2))},
      {"close status 0", serverFrame(Opcode::close, std::string("\x00\x00", 2))},
      {"close status 1004", serverFrame(Opcode::close, std::string("\x03\xEC", 2))},
      {"close status 1005", serverFrame(Opcode::close, std::string("\x03\xED", 2))},
      {"close status 1006", serverFrame(Opcode::close, std::string("\x03\xEE", 2))},
      {"close status 1015", serverFrame(Opcode::close, std::string("\x03\xF7", 2))},
      {"close status 1016", serverFrame(Opcode::close, std::string("\x03\xF8", 2))},
      {"close status 2999", serverFrame(Opcode::close, std::string("\x0B\xB7", 2))},
      {"a close reason that is not UTF-8", serverFrame(Opcode::close, "\x03\xE8ok\xC3")},
      {"a close reason with a surrogate", serverFrame(Opcode::close, "\x03\xE8\xED\xA0\x80")},
      {"a length beyond 63 bits", hugeLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameReader reader;
    std::string_view input = c.stream;
    Incoming incoming;
    // Whole messages ahead of the refused frame would be passed over, so the checks look at the
    // first item that is not a message.
    do {
      incoming = reader.next(input);
    } while (incoming.kind == Kind::message);
    EXPECT_EQ(incoming.kind, Kind::error);
    EXPECT_FALSE(incoming.error.empty());
    // This is a well-formed text frame holding "z". It must still give an error, because after a
    // refused frame the reader can no longer tell where the next one starts.
    std::string_view more = "\x81\x01z";
    EXPECT_EQ(reader.next(more).kind, Kind::error) << "an error must stay";
  }
}

TEST(FrameReader, TakesCloseFramesWithAStatusAPeerMaySend) {
  // These are the permitted neighbours of the refused statuses: 1000, 1014 just below 1015, 3000
  // just above 2999, and 4999 at the upper end. An empty body is valid too and means that no
  // status was given.
  const std::string cases[] = {
      "",
      std::string("\x03\xE8", 2),                  // 1000
      std::string("\x03\xE9", 2) + "going away",   // 1001
      std::string("\x03\xF3", 2),                  // 1011
      std::string("\x03\xF6", 2),                  // 1014
      std::string("\x0B\xB8", 2) + "caf\xC3\xA9",  // 3000, a UTF-8 reason
      std::string("\x13\x87", 2),                  // 4999
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(testing::PrintToString(body));
    const std::string stream = serverFrame(Opcode::close, body);
    EXPECT_EQ(readAll({stream}), (std::vector<Item>{{Kind::close, body}}));
  }
}

TEST(FrameReader, DropsMessagesAboveTheLimitAndReadsOn) {
  // The limit is inclusive: the message of 100 bytes is delivered and the one of 101 is skipped.
  constexpr std::uint64_t kLimit = 100;
  const std::string fits(100, 'f');
  const std::string stream =
      serverFrame(Opcode::text, "before") + serverFrame(Opcode::binary, std::string(101, 'x')) +
      serverFrame(Opcode::text, fits) +
      // Fragments that cross the limit together, a ping between them.
      serverFrame(Opcode::text, std::string(60, 'a'), false) + serverFrame(Opcode::ping, "p") +
      serverFrame(Opcode::continuation, std::string(50, 'b'), false) +
      serverFrame(Opcode::continuation, std::string(70000, 'c')) +
      // Fragments that stay within it.
      serverFrame(Opcode::text, std::string(50, 'd'), false) +
      serverFrame(Opcode::continuation, std::string(50, 'e')) + serverFrame(Opcode::text, "after");
  // The skipped item says 110 and not 70110: 60 + 50 bytes cross the limit when the second
  // fragment's header is read, and the message is reported then. The 70000 bytes that follow
  // belong to the same message and give no second item. The ping came before the crossing, so it
  // stands first.
  const std::vector<Item> want = {
      {Kind::message, "before"}, {Kind::skipped, "101"},
      {Kind::message, fits},     {Kind::ping, "p"},
      {Kind::skipped, "110"},    {Kind::message, std::string(50, 'd') + std::string(50, 'e')},
      {Kind::message, "after"},
  };
  const std::string_view all = stream;
  EXPECT_EQ(readAll({all}, kLimit), want) << "all at once";
  // The stream is over 70000 bytes long and is read again for each cut, so a step of 7 keeps this
  // near ten thousand rounds.
  for (std::size_t cut = 1; cut < all.size(); cut += 7) {
    ASSERT_EQ(readAll({all.substr(0, cut), all.substr(cut)}, kLimit), want) << "cut at " << cut;
  }
}

TEST(FrameReader, AFrameDeclaringAnEnormousLengthIsDroppedWithoutBeingStored) {
  // 2^62 bytes declared; 32 MiB of them arrive, in pieces as a socket
  // delivers them. The message is reported when its header is whole, and
  // every later piece is taken without an item: nothing is gathered.
  std::string header = {static_cast<char>(0x82), 127};
  // The length is written highest byte first. For 2^62 the first byte is 0x40 and the other seven
  // are 0, so the top bit stays clear and the length is legal, only far above the limit.
  for (int shift = 56; shift >= 0; shift -= 8) {
    header.push_back(static_cast<char>((std::uint64_t{1} << 62) >> shift));
  }
  // The limit of 16 MiB is half of what arrives below, so a reader that gathered the payload and
  // checked its size afterwards would show.
  FrameReader reader(16 * 1024 * 1024);
  std::string_view input = header;
  Incoming first = reader.next(input);
  EXPECT_EQ(first.kind, Kind::skipped);
  EXPECT_EQ(first.size, std::uint64_t{1} << 62);
  EXPECT_TRUE(input.empty());
  const std::string piece(64 * 1024, 'z');
  // 512 pieces of 64 KiB make the 32 MiB. A single call must take each piece whole, without
  // reporting the message again.
  for (int n = 0; n < 512; ++n) {
    std::string_view rest = piece;
    ASSERT_EQ(reader.next(rest).kind, Kind::needMore) << "piece " << n;
    ASSERT_TRUE(rest.empty());
  }
}

TEST(ClientFrames, AreMaskedWithTheLengthFormTheirSizeNeeds) {
  struct Case {
    std::size_t length;
    std::size_t header;
  };
  // The header column counts the four key bytes: 2 + 4 up to 125 bytes, 2 + 2 + 4 up to 65535, and
  // 2 + 8 + 4 above. The lengths stand on both sides of each change of form.
  const Case cases[] = {{0, 6}, {1, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}, {70001, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string payload(c.length, '\0');
    // 7 is odd, so the pattern runs through all 256 byte values before it repeats, and a payload
    // unmasked with the key out of step would not match.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 1);
    std::string out = "prefix";
    const MaskKey key = {0x12, 0x34, 0x56, 0x78};
    appendFrame(out, Opcode::text, payload, key);
    ASSERT_EQ(out.size(), 6 + c.header + c.length);
    ASSERT_EQ(out.substr(0, 6), "prefix") << "what was in the buffer stays";
    const std::optional<testsupport::ClientFrame> parsed =
        testsupport::parseClientFrame(std::string_view(out).substr(6));
    ASSERT_TRUE(parsed);
    const testsupport::ClientFrame& frame = *parsed;
    EXPECT_EQ(frame.size, c.header + c.length);
    EXPECT_EQ(frameSize(c.length), frame.size) << "frameSize disagrees with the frame made";
    EXPECT_TRUE(frame.fin);
    EXPECT_EQ(frame.opcode, 1);
    EXPECT_TRUE(frame.masked);
    EXPECT_EQ(frame.key, key);
    EXPECT_TRUE(frame.payload == payload) << "the payload did not come back";
    // An empty payload has no masked bytes that could differ, so the comparison is made only where
    // eight of them exist.
    if (c.length >= 8) {
      EXPECT_NE(out.substr(6 + c.header, 8), payload.substr(0, 8)) << "the payload went unmasked";
    }
  }
}

TEST(ClientFrames, EveryKeyIsFresh) {
  MaskKeys keys;
  std::set<MaskKey> seen;
  std::optional<MaskKey> previous;
  // More keys than one draw of the generator holds.
  for (int i = 0; i < 3000; ++i) {
    std::optional<MaskKey> key = keys.next();
    ASSERT_TRUE(key);
    if (previous) {
      ASSERT_NE(*key, *previous) << "key " << i << " repeats the one before";
    }
    previous = key;
    seen.insert(*key);
  }
  // 3000 random 32-bit keys collide about once in two thousand runs.
  EXPECT_GE(seen.size(), 2990u);
}

// A source of key bytes for MaskKeys that counts its draws, fails while told
// to, and otherwise numbers every byte it gives.
struct ScriptedSource {
  // The state is static because `fill` is handed over as a plain function without an object. It
  // therefore outlives a test, and each test that uses it has to call reset first.
  static inline int draws = 0;
  static inline bool failing = false;
  static inline std::uint8_t nextByte = 0;

  static bool fill(std::uint8_t* out, std::size_t size) {
    // The draw is counted before the failure check, so failed draws count as well. `nextByte` does
    // not move on a failure.
    ++draws;
    if (failing) return false;
    for (std::size_t i = 0; i < size; ++i) out[i] = nextByte++;
    return true;
  }
  static void reset() {
    draws = 0;
    failing = false;
    nextByte = 0;
  }
};

TEST(ClientFrames, KeysAreTheSourcesBytesDrawnAThousandAtATime) {
  ScriptedSource::reset();
  MaskKeys keys(&ScriptedSource::fill);
  // 1024 keys of 4 bytes use up one draw of 4096 bytes, so key 1024, the 1025th, must cause the
  // second draw and no earlier key may.
  for (int i = 0; i < 1025; ++i) {
    std::optional<MaskKey> key = keys.next();
    ASSERT_TRUE(key) << "key " << i;
    // The cast wraps just as `nextByte` does: key 63 starts at 252, key 64 at 0 again.
    const auto first = static_cast<std::uint8_t>(4 * i);
    const MaskKey want = {first, static_cast<std::uint8_t>(first + 1),
                          static_cast<std::uint8_t>(first + 2),
                          static_cast<std::uint8_t>(first + 3)};
    ASSERT_EQ(*key, want) << "key " << i;
    ASSERT_EQ(ScriptedSource::draws, i < 1024 ? 1 : 2) << "draws after key " << i;
  }
}

TEST(ClientFrames, AFailedDrawGivesNoKeyAndTheNextCallDrawsAgain) {
  ScriptedSource::reset();
  MaskKeys keys(&ScriptedSource::fill);
  ScriptedSource::failing = true;
  // Two failures must cost two draws. A generator that remembered the first failure, or handed out
  // its unfilled buffer, would fail here.
  EXPECT_FALSE(keys.next());
  EXPECT_FALSE(keys.next());
  EXPECT_EQ(ScriptedSource::draws, 2);

  ScriptedSource::failing = false;
  std::optional<MaskKey> key = keys.next();
  ASSERT_TRUE(key);
  // The failed draws took no bytes from the source, so the first key that is given starts at byte
  // 0.
  EXPECT_EQ(*key, (MaskKey{0, 1, 2, 3}));
  EXPECT_EQ(ScriptedSource::draws, 3);
}

}  // namespace
}  // namespace tv::net::ws
