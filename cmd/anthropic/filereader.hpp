// Reading files for the configuration: the configuration file itself and
// the files named by ${file:PATH} references. Failures carry the operating
// system's text and name the path ("open x.yml: No such file or directory");
// a missing file has kind not_found. ByteReader is what the decoder reads
// from, FileReader the one such source used outside tests.
//
//   tv::Result<FileReader> file = FileReader::open(path);
//   tv::Result<std::string> text = readAll(*file);
#pragma once

#include <concepts>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace anthropic {

// A source of bytes read front to back: read() fills part of the buffer and
// returns how many bytes it wrote, 0 at the end, or a failure.
template <class Reader>
concept ByteReader = requires(Reader& reader, std::span<char> buffer) {
  { reader.read(buffer) } -> std::same_as<tv::Result<std::size_t>>;
};

// Everything left in `reader`; its failure is returned unchanged.
template <ByteReader Reader>
[[nodiscard]] tv::Result<std::string> readAll(Reader& reader) {
  std::string content;
  char buffer[16384];
  while (true) {
    tv::Result<std::size_t> got = reader.read(buffer);
    if (!got) return tv::fail(got.error());
    if (*got == 0) return content;
    content.append(buffer, *got);
  }
}

// An open file read front to back; closed when the reader is destroyed, on
// every way out of the code that opened it.
class FileReader {
 public:
  [[nodiscard]] static tv::Result<FileReader> open(std::string_view path);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Reads up to buffer.size() bytes; 0 means the end of the file.
  [[nodiscard]] tv::Result<std::size_t> read(std::span<char> buffer);

 private:
  FileReader(int descriptor, std::string path) : descriptor_(descriptor), path_(std::move(path)) {}
  void close();

  int descriptor_ = -1;
  std::string path_;
};

// The whole content of the file at `path`.
[[nodiscard]] tv::Result<std::string> readFile(std::string_view path);

}  // namespace anthropic
