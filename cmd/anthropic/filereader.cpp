#include "cmd/anthropic/filereader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "lib/base/strings.hpp"

namespace anthropic {

namespace {

tv::Error systemError(std::string_view operation, std::string_view path, int error) {
  return tv::Error::fromCode(tv::concat(operation, " ", path),
                             std::error_code(error, std::system_category()));
}

}  // namespace

tv::Result<FileReader> FileReader::open(std::string_view path) {
  std::string pathText(path);
  int descriptor;
  do {
    descriptor = ::open(pathText.c_str(), O_RDONLY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return tv::fail(systemError("open", path, errno));
  return FileReader(descriptor, std::move(pathText));
}

FileReader::FileReader(FileReader&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), path_(std::move(other.path_)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    close();
    descriptor_ = std::exchange(other.descriptor_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileReader::~FileReader() {
  close();
}

void FileReader::close() {
  if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
}

tv::Result<std::size_t> FileReader::read(std::span<char> buffer) {
  while (true) {
    const ssize_t got = ::read(descriptor_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return tv::fail(systemError("read", path_, errno));
  }
}

tv::Result<std::string> readFile(std::string_view path) {
  tv::Result<FileReader> file = FileReader::open(path);
  if (!file) return tv::fail(file.error());
  return readAll(*file);
}

}  // namespace anthropic
