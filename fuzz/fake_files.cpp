// The configuration's file reading for the fuzz targets, linked in place of
// cmd/anthropic/filereader.cpp: nothing is opened. ${file:PATH} references
// see a few fixed files; every other path does not exist, as a missing file
// fails for real (kind not_found).
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "cmd/anthropic/filereader.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

namespace {

struct FakeFile {
  std::string_view path;
  std::string_view content;
};

constexpr FakeFile kFiles[] = {
    {"secret", "s3cret\n"}, {"crlf", "line\r\n"},       {"empty", ""},
    {"lines", "a\nb\n\n"},  {"ref", "${HUB_PORT}$$\n"},
};

tv::Error missing(std::string_view path) {
  return tv::Error::fromCode(tv::concat("open ", path),
                             std::error_code(ENOENT, std::system_category()));
}

}  // namespace

tv::Result<fileReader> fileReader::open(std::string_view path) {
  return tv::fail(missing(path));
}

fileReader::fileReader(fileReader&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), path_(std::move(other.path_)) {}

fileReader& fileReader::operator=(fileReader&& other) noexcept {
  descriptor_ = std::exchange(other.descriptor_, -1);
  path_ = std::move(other.path_);
  return *this;
}

fileReader::~fileReader() = default;

tv::Result<std::size_t> fileReader::read(std::span<char>) {
  return std::size_t{0};
}

tv::Result<std::string> readFile(std::string_view path) {
  for (const FakeFile& file : kFiles) {
    if (file.path == path) return std::string(file.content);
  }
  return tv::fail(missing(path));
}

}  // namespace anthropic
