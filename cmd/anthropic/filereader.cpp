/*
 * Wraps POSIX descriptors in a move-only owner and turns errno values into errors that name the
 * operation and the path. fileReader::open takes whatever the path names, while readFile checks
 * type and size by path, opens, checks the opened descriptor again and reads through readAll with
 * the same limit.
 */
#include "cmd/anthropic/filereader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "lib/base/strings.hpp"

namespace anthropic {

namespace {

// The code comes in as an argument, so errno is read before the concatenation here can change it.
tv::Error systemError(std::string_view operation, std::string_view path, int error) {
  return tv::Error::fromCode(tv::concat(operation, " ", path),
                             std::error_code(error, std::system_category()));
}

tv::Result<void> boundedRegularFile(std::string_view path, const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return tv::fail(tv::concat(path, ": not a regular file"));
  // Exactly 1048576 bytes pass, 1048577 fail.
  if (static_cast<std::uintmax_t>(status.st_size) > kMaxReferencedFileBytes) {
    return tv::fail(
        tv::concat(path, ": larger than the limit of ", kMaxReferencedFileBytes, " bytes"));
  }
  return {};
}

}  // namespace

tv::Result<fileReader> fileReader::open(std::string_view path) {
  std::string pathText(path);
  int descriptor;
  do {
    descriptor = ::open(pathText.c_str(), O_RDONLY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return tv::fail(systemError("open", path, errno));
  return fileReader(descriptor, std::move(pathText));
}

fileReader::fileReader(fileReader&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), path_(std::move(other.path_)) {}

// Without the self-move check, close() would give up the very descriptor being kept.
fileReader& fileReader::operator=(fileReader&& other) noexcept {
  if (this != &other) {
    close();
    descriptor_ = std::exchange(other.descriptor_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

fileReader::~fileReader() {
  close();
}

void fileReader::close() {
  // The member becomes -1 before the system call, so a second close() or the destructor does
  // nothing.
  if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
}

// One successful system call per read, so fewer bytes than asked for is normal; only 0 ends
// readAll's loop.
tv::Result<std::size_t> fileReader::read(std::span<char> buffer) {
  while (true) {
    const ssize_t got = ::read(descriptor_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return tv::fail(systemError("read", path_, errno));
  }
}

tv::Result<std::string> readFile(std::string_view path) {
  const std::string pathText(path);
  struct stat before {};
  if (::stat(pathText.c_str(), &before) != 0) return tv::fail(systemError("stat", path, errno));
  if (tv::Result<void> fits = boundedRegularFile(path, before); !fits) {
    return tv::fail(fits.error());
  }

  // Without O_NONBLOCK a FIFO put in the file's place after the check would
  // block the open until a writer came; the second check refuses it.
  int descriptor;
  do {
    descriptor = ::open(pathText.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return tv::fail(systemError("open", path, errno));
  // From here the reader owns the descriptor, and each failure return below closes it.
  fileReader file(descriptor, pathText);
  struct stat opened {};
  // Asks the descriptor, not the path: a file swapped in after the first check is judged itself.
  if (::fstat(descriptor, &opened) != 0) return tv::fail(systemError("stat", path, errno));
  if (tv::Result<void> fits = boundedRegularFile(path, opened); !fits) {
    return tv::fail(fits.error());
  }

  // The file may grow while it is read: the bound holds for what is read.
  tv::Result<std::string> content = readAll(file, kMaxReferencedFileBytes);
  if (!content) return tv::fail(tv::Error::wrap(path, std::move(content.error())));
  return content;
}

}  // namespace anthropic
