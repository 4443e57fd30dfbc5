#include "lib/base/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace tv {

bool cryptoRandom(std::uint8_t* out, std::size_t size) {
  // A call may give fewer bytes than asked: older kernels stop at 32 MiB, and
  // a signal cuts a large request short.
  while (size > 0) {
    const ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace tv
