/*
 * Turns raw descriptor input into lines and writes streamed answer fragments as terminal output.
 * On the input side, bytes collect in a buffer that outlives each call, and the descriptor is read
 * only when that buffer holds no complete line. On the output side, two flags carry the cursor and
 * text state from one event to the next, so fragments join up while notices start on a fresh line.
 */
#include "cmd/chat/terminal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/base/log.hpp"
#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"

namespace chat {

namespace asio = boost::asio;

lineReader::lineReader(const asio::any_io_executor& executor, int fd)
    : fd_(fd), savedFlags_(::fcntl(fd, F_GETFL)), stream_(executor) {
  // The loop reads its own descriptor. Regular files and /dev/null, which
  // the loop cannot wait on, still work: their reads never have to wait.
  boost::system::error_code ec;
  // The stream owns the duplicate, so closing it leaves the caller's descriptor open for the
  // destructor to restore flags on.
  stream_.assign(::dup(fd), ec);
}

lineReader::~lineReader() {
  // The non-blocking flag the loop sets is shared with the terminal.
  boost::system::error_code ignored;
  stream_.close(ignored);
  if (savedFlags_ >= 0) ::fcntl(fd_, F_SETFL, savedFlags_);
}

// Input "a\nb" gives "a", then "b" once reading ends, then none. A blank line is an empty string,
// not none. After the end, ended_ prevents another read.
asio::awaitable<std::optional<std::string>> lineReader::next() {
  for (;;) {
    if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      co_return line;
    }
    if (ended_ || !co_await readMore()) {
      ended_ = true;
      if (buffer_.empty()) co_return std::nullopt;
      co_return std::exchange(buffer_, {});
    }
  }
}

asio::awaitable<bool> lineReader::readMore() {
  char chunk[4096];
  auto [ec, got] =
      co_await stream_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
  if (ec || got == 0) co_return false;
  buffer_.append(chunk, got);
  co_return true;
}

std::string terminalSafe(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte == '\n' || byte == '\t' || (byte >= 0x20 && byte < 0x7f)) {
      out.push_back(text.front());
      text.remove_prefix(1);
      continue;
    }
    const tv::DecodedRune rune = byte < 0x80 ? tv::DecodedRune{byte, 1} : tv::decodeUtf8(text);
    // Only one byte is consumed here, so decoding resumes at the very next byte. Escape, 0x1b,
    // becomes \x1b.
    if (rune.length == 0 || rune.rune < 0x20 || rune.rune == 0x7f) {
      out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
      text.remove_prefix(1);
      continue;
    }
    if (rune.rune < 0xa0) {
      const auto low = static_cast<unsigned>(rune.rune);
      out += {'\\', 'u', '0', '0', kHex[low >> 4], kHex[low & 0xf]};
    } else {
      out.append(text.substr(0, rune.length));
    }
    text.remove_prefix(rune.length);
  }
  return out;
}

void answerPrinter::startLine() {
  if (!atLineStart_) tv::writeAll(STDOUT_FILENO, "\n");
  atLineStart_ = true;
}

void answerPrinter::text(std::string_view fragment) {
  if (fragment.empty()) return;
  if (!inText_) {
    startLine();
    tv::writeAll(STDOUT_FILENO, tv::concat(service_, "> "));
    inText_ = true;
  }
  tv::writeAll(STDOUT_FILENO, terminalSafe(fragment));
  // The raw fragment can be tested because terminalSafe passes line feeds through unchanged.
  atLineStart_ = fragment.back() == '\n';
}

void answerPrinter::toolCall(std::string_view toolName) {
  startLine();
  tv::writeAll(STDOUT_FILENO, tv::concat("[tool ", terminalSafe(toolName), "]\n"));
  // Text that follows gets the service's name again.
  inText_ = false;
}

void answerPrinter::error(std::string_view message) {
  startLine();
  tv::writeAll(STDOUT_FILENO, tv::concat("error: ", terminalSafe(message), "\n"));
  inText_ = false;
}

void answerPrinter::stopped() {
  startLine();
  tv::writeAll(STDOUT_FILENO, "[answer stopped]\n");
  inText_ = false;
}

void answerPrinter::end() {
  startLine();
  inText_ = false;
}

}  // namespace chat
