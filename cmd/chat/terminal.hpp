// The chat's two ends at the terminal: lines typed on standard input, and an
// answer printed on standard output as its stream events arrive.
//
//   lineReader input(executor, STDIN_FILENO);
//   std::optional<std::string> line = co_await input.next();  // none: end of input
//   answerPrinter out("anthropic");
//   out.text("Hello"); out.toolCall("get_positions"); out.end();
//
// Both run on one event loop; nothing here is safe to share between threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace chat {

// Reads lines from a file descriptor (a terminal, pipe, socket or file)
// without holding up the event loop. The descriptor's flags are put back on
// destruction.
class lineReader {
 public:
  lineReader(const boost::asio::any_io_executor& executor, int fd);
  ~lineReader();
  lineReader(const lineReader&) = delete;
  lineReader& operator=(const lineReader&) = delete;

  // The next line without its line end; a last line without one counts.
  // None at the end of input or when reading fails.
  boost::asio::awaitable<std::optional<std::string>> next();

 private:
  // Appends what the descriptor has; false at its end.
  boost::asio::awaitable<bool> readMore();

  int fd_;
  int savedFlags_;
  boost::asio::posix::stream_descriptor stream_;
  std::string buffer_;
  bool ended_ = false;
};

// `text` as it may reach a terminal: line feeds, tabs and printable text
// as they are; every other control character (C0, DEL, and C1 such as the
// one-byte CSI) and every byte that is not valid UTF-8 escaped as \xNN or
// \u00NN, so that an escape sequence in an answer is shown, not obeyed.
std::string terminalSafe(std::string_view text);

// Prints one answer after another on standard output: the text after the
// service's name ("anthropic> "), each tool call on a line of its own
// ("[tool get_positions]"), an error as "error: ...", an answer stopped as
// "[answer stopped]". end(), error() and stopped() leave the cursor at the
// start of a line. What the model and the bus send is printed through
// terminalSafe, so it cannot drive the terminal.
class answerPrinter {
 public:
  explicit answerPrinter(std::string service) : service_(std::move(service)) {}

  void text(std::string_view fragment);
  void toolCall(std::string_view toolName);
  void error(std::string_view message);
  void stopped();
  void end();

 private:
  void startLine();

  std::string service_;
  bool atLineStart_ = true;
  bool inText_ = false;
};

}  // namespace chat
