// Reading files for the configuration: the configuration file itself and
// the files named by ${file:PATH} references. Failures carry the operating
// system's text and name the path ("open x.yml: No such file or directory");
// a missing file has kind not_found. A referenced file is bounded in kind
// and size (readFile); the configuration file itself is not. ByteReader is what the decoder reads
// from, fileReader the one such source used outside tests.
//
//   tv::Result<fileReader> file = fileReader::open(path);
//   tv::Result<std::string> text = readAll(*file);
#pragma once

#include <concepts>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

// A source of bytes read front to back: read() fills part of the buffer and
// returns how many bytes it wrote, 0 at the end, or a failure.
template <class Reader>
concept ByteReader = requires(Reader& reader, std::span<char> buffer) {
  { reader.read(buffer) } -> std::same_as<tv::Result<std::size_t>>;
};

// Everything left in `reader`; its failure is returned unchanged. More than
// `maxBytes` fails with "larger than the limit of N bytes".
template <ByteReader Reader>
[[nodiscard]] tv::Result<std::string> readAll(
    Reader& reader, std::size_t maxBytes = std::numeric_limits<std::size_t>::max()) {
  std::string content;
  char buffer[16384];
  while (true) {
    tv::Result<std::size_t> got = reader.read(buffer);
    if (!got) return tv::fail(got.error());
    if (*got == 0) return content;
    if (*got > maxBytes - content.size()) {
      return tv::fail(tv::concat("larger than the limit of ", maxBytes, " bytes"));
    }
    content.append(buffer, *got);
  }
}

// An open file read front to back; closed when the reader is destroyed, on
// every way out of the code that opened it.
class fileReader {
 public:
  [[nodiscard]] static tv::Result<fileReader> open(std::string_view path);

  fileReader(fileReader&& other) noexcept;
  fileReader& operator=(fileReader&& other) noexcept;
  fileReader(const fileReader&) = delete;
  fileReader& operator=(const fileReader&) = delete;
  ~fileReader();

  // Reads up to buffer.size() bytes; 0 means the end of the file.
  [[nodiscard]] tv::Result<std::size_t> read(std::span<char> buffer);

 private:
  friend tv::Result<std::string> readFile(std::string_view path);
  fileReader(int descriptor, std::string path) : descriptor_(descriptor), path_(std::move(path)) {}
  void close();

  int descriptor_ = -1;
  std::string path_;
};

// The most a file named by a ${file:PATH} reference may hold: a key or a
// token, with room to spare.
inline constexpr std::size_t kMaxReferencedFileBytes = 1024 * 1024;

// The whole content of the file at `path`, which must be a regular file
// (after symbolic links) of at most kMaxReferencedFileBytes. Anything else
// (a directory, a device such as /dev/zero, a FIFO, a socket, a larger
// file) fails with a message naming the path; a FIFO never blocks, since the
// type is checked before the open and the open does not wait for a writer.
[[nodiscard]] tv::Result<std::string> readFile(std::string_view path);

}  // namespace anthropic
