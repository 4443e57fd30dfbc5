#include "cmd/chat/terminal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/base/log.hpp"
#include "lib/base/strings.hpp"

namespace chat {

namespace asio = boost::asio;

LineReader::LineReader(const asio::any_io_executor& executor, int fd)
    : fd_(fd), savedFlags_(::fcntl(fd, F_GETFL)), stream_(executor) {
  // The loop reads its own descriptor. Regular files and /dev/null, which
  // the loop cannot wait on, still work: their reads never have to wait.
  boost::system::error_code ec;
  stream_.assign(::dup(fd), ec);
}

LineReader::~LineReader() {
  // The non-blocking flag the loop sets is shared with the terminal.
  boost::system::error_code ignored;
  stream_.close(ignored);
  if (savedFlags_ >= 0) ::fcntl(fd_, F_SETFL, savedFlags_);
}

asio::awaitable<std::optional<std::string>> LineReader::next() {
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

asio::awaitable<bool> LineReader::readMore() {
  char chunk[4096];
  auto [ec, got] =
      co_await stream_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
  if (ec || got == 0) co_return false;
  buffer_.append(chunk, got);
  co_return true;
}

void AnswerPrinter::startLine() {
  if (!atLineStart_) tv::writeAll(STDOUT_FILENO, "\n");
  atLineStart_ = true;
}

void AnswerPrinter::text(std::string_view fragment) {
  if (fragment.empty()) return;
  if (!inText_) {
    startLine();
    tv::writeAll(STDOUT_FILENO, tv::concat(service_, "> "));
    inText_ = true;
  }
  tv::writeAll(STDOUT_FILENO, fragment);
  atLineStart_ = fragment.back() == '\n';
}

void AnswerPrinter::toolCall(std::string_view toolName) {
  startLine();
  tv::writeAll(STDOUT_FILENO, tv::concat("[tool ", toolName, "]\n"));
  inText_ = false;
}

void AnswerPrinter::error(std::string_view message) {
  startLine();
  tv::writeAll(STDOUT_FILENO, tv::concat("error: ", message, "\n"));
  inText_ = false;
}

void AnswerPrinter::end() {
  startLine();
  inText_ = false;
}

}  // namespace chat
