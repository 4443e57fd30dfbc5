// Fuzz target for the reader of the hub's WebSocket frames. The input is
// read twice:
// - as the bytes the hub sent: the items do not depend on where the stream
//   is cut (whole, byte by byte, at points the input picks); every piece is
//   taken whole unless an item completes inside it; an error stays; no
//   message is above the limit, a skipped one was; control data fits a
//   control frame; a close frame's status is one a peer may send and its
//   reason is UTF-8;
// - as a script of frames (text, binary and continuation fragments with
//   pings, pongs and a close between them, each header in the length form
//   the script picks, minimal or not), whose items are known: the reader,
//   fed the frames cut where the input picks, gives exactly those, with the
//   messages above the limit skipped.
// The limit comes from the input's first byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/websocket_frames.hpp"
#include "tests/support/ws_frames.hpp"

namespace {

using tv::net::ws::FrameReader;
using tv::net::ws::Incoming;
using tv::net::ws::Opcode;
using Kind = Incoming::Kind;

struct Item {
  Kind kind;
  std::string payload;  // the error's text for an error
  std::uint64_t size;
  friend bool operator==(const Item&, const Item&) = default;
};

std::string describe(const std::vector<Item>& items) {
  std::string out;
  for (const Item& item : items) {
    out += tv::concat(static_cast<int>(item.kind), ':', item.payload.size(), ':', item.size, ' ');
  }
  return out;
}

// Feeds the pieces in order and collects the items, up to and with the
// first error.
std::vector<Item> readAll(const std::vector<std::string_view>& pieces, std::uint64_t limit,
                          std::string_view input) {
  FrameReader reader(limit);
  std::vector<Item> items;
  for (std::string_view piece : pieces) {
    for (;;) {
      Incoming incoming = reader.next(piece);
      if (incoming.kind == Kind::needMore) {
        if (!piece.empty()) fuzz::failCheck("needMore left bytes untaken", input);
        break;
      }
      if (incoming.kind == Kind::error) {
        std::string_view more = "\x81\x01z";
        if (reader.next(more).kind != Kind::error) fuzz::failCheck("an error went away", input);
        items.push_back({incoming.kind, incoming.error, 0});
        return items;
      }
      items.push_back({incoming.kind, std::move(incoming.payload), incoming.size});
    }
  }
  return items;
}

void checkItems(const std::vector<Item>& items, std::uint64_t limit, std::string_view input) {
  for (const Item& item : items) {
    switch (item.kind) {
      case Kind::message:
        if (item.payload.size() > limit) fuzz::failCheck("a message above the limit", input);
        break;
      case Kind::skipped:
        if (item.size <= limit) fuzz::failCheck("a message within the limit was skipped", input);
        break;
      case Kind::ping:
      case Kind::pong:
        if (item.payload.size() > tv::net::ws::kMaxControlPayload) {
          fuzz::failCheck("control data longer than a control frame holds", input);
        }
        break;
      case Kind::close: {
        const std::string& body = item.payload;
        if (body.empty()) break;
        if (body.size() < 2) fuzz::failCheck("a close body of one byte", input);
        const unsigned status = (static_cast<unsigned>(static_cast<std::uint8_t>(body[0])) << 8) |
                                static_cast<std::uint8_t>(body[1]);
        if (status < 1000 || status == 1004 || status == 1005 || status == 1006 || status == 1015 ||
            (status >= 1016 && status <= 2999)) {
          fuzz::failCheck("a close status no peer may send was taken", input);
        }
        for (std::string_view reason = std::string_view(body).substr(2); !reason.empty();) {
          const std::size_t length = tv::decodeUtf8(reason).length;
          if (length == 0) fuzz::failCheck("a close reason that is not UTF-8 was taken", input);
          reason.remove_prefix(length);
        }
        break;
      }
      case Kind::error:
        if (item.payload.empty()) fuzz::failCheck("an error without its text", input);
        break;
      case Kind::needMore:
        fuzz::failCheck("needMore collected as an item", input);
    }
  }
}

// `stream` in pieces whose lengths (1 to 256 bytes) the input's bytes give,
// taken in turn.
std::vector<std::string_view> cutAsTheInputSays(std::string_view stream, std::string_view input) {
  std::vector<std::string_view> pieces;
  for (std::size_t turn = 0; !stream.empty(); ++turn) {
    const std::size_t length =
        input.empty() ? stream.size() : 1 + static_cast<std::uint8_t>(input[turn % input.size()]);
    pieces.push_back(stream.substr(0, length));
    stream.remove_prefix(pieces.back().size());
  }
  return pieces;
}

void checkRawStream(std::string_view stream, std::uint64_t limit, std::string_view input) {
  const std::vector<Item> whole = readAll({stream}, limit, input);
  checkItems(whole, limit, input);
  if (readAll(fuzz::bytesOf(stream), limit, input) != whole) {
    fuzz::failCheck("the items differ read byte by byte", describe(whole));
  }
  if (readAll(fuzz::piecesOf(stream), limit, input) != whole) {
    fuzz::failCheck("the items differ read in pieces", describe(whole));
  }
}

// The input taken a byte at a time; zeros once it is used up.
class Cursor {
 public:
  explicit Cursor(std::string_view input) : input_(input) {}
  bool done() const { return input_.empty(); }
  std::uint8_t byte() {
    if (input_.empty()) return 0;
    const auto value = static_cast<std::uint8_t>(input_.front());
    input_.remove_prefix(1);
    return value;
  }

 private:
  std::string_view input_;
};

struct Script {
  std::string stream;
  std::vector<Item> want;
};

// Frames the script asks for, and the items a correct reader gives for them.
Script scriptFrom(std::string_view input, std::uint64_t limit) {
  Script script;
  Cursor cursor(input);
  bool inMessage = false;
  bool skipping = false;
  std::string message;
  std::uint64_t messageSize = 0;
  while (!cursor.done()) {
    const std::uint8_t op = cursor.byte();
    const auto form = static_cast<testsupport::LengthForm>((op >> 4) % 3);
    const bool fin = (op & 0x08) != 0;
    // A long payload now and then reaches the longer length forms for real.
    std::size_t length = cursor.byte();
    if ((op & 0x80) != 0) length = length * 300 + cursor.byte();
    const char fill = static_cast<char>(cursor.byte());
    switch (op % 6) {
      case 0:
      case 1:
      case 2: {  // a data frame: the next fragment of the open message, or a new one
        std::string payload(length, fill);
        const Opcode opcode =
            inMessage ? Opcode::continuation : (op % 3 == 1 ? Opcode::binary : Opcode::text);
        script.stream += testsupport::serverFrame(opcode, payload, fin, 0, form);
        if (!skipping && messageSize + length > limit) {
          skipping = true;
          message.clear();
          script.want.push_back({Kind::skipped, {}, messageSize + length});
        }
        messageSize += length;
        if (!skipping) message += payload;
        inMessage = !fin;
        if (fin) {
          if (!skipping) script.want.push_back({Kind::message, message, 0});
          skipping = false;
          message.clear();
          messageSize = 0;
        }
        break;
      }
      case 3:
      case 4: {  // a ping or a pong, also between fragments
        const std::string payload(length % 126, fill);
        const Opcode opcode = op % 6 == 3 ? Opcode::ping : Opcode::pong;
        script.stream += testsupport::serverFrame(opcode, payload, true, 0, form);
        script.want.push_back({op % 6 == 3 ? Kind::ping : Kind::pong, payload, 0});
        break;
      }
      default: {  // a close frame with an allowed status and an ASCII reason ends the script
        const unsigned status = 1000 + length % 4;
        std::string body = {static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)};
        body.append(length % 120, static_cast<char>('a' + static_cast<std::uint8_t>(fill) % 26));
        script.stream += testsupport::serverFrame(Opcode::close, body, true, 0, form);
        script.want.push_back({Kind::close, body, 0});
        return script;
      }
    }
  }
  return script;
}

void checkScript(std::string_view input, std::uint64_t limit) {
  const Script script = scriptFrom(input, limit);
  const std::vector<Item> whole = readAll({script.stream}, limit, input);
  if (whole != script.want) {
    fuzz::failCheck("the script's items differ", describe(whole) + "/ " + describe(script.want));
  }
  if (readAll(cutAsTheInputSays(script.stream, input), limit, input) != script.want) {
    fuzz::failCheck("the script's items differ in pieces", describe(script.want));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  // 255 stands for no limit; anything else is a small limit, so that
  // skipping is common.
  const auto first = static_cast<std::uint8_t>(input.front());
  const std::uint64_t limit = first == 255 ? FrameReader::kNoLimit : std::uint64_t{first} * 97;
  input.remove_prefix(1);
  checkRawStream(input, limit, input);
  checkScript(input, limit);
  return 0;
}
