#include "lib/base/event_id.hpp"

#include <unistd.h>

#include <atomic>
#include <boost/crc.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>

#include "lib/base/log.hpp"
#include "lib/base/random.hpp"
#include "lib/base/sha256.hpp"
#include "lib/base/strings.hpp"

namespace tv {

namespace {

std::mutex logNameMutex;
std::string logName = "anthropic";

std::string readWholeFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// When the kernel cannot give random bytes at start, the counter and machine
// part are derived from the clocks and the process id through SHA-256: not
// secret, but distinct between processes started at different instants,
// which is all an identifier needs.
void fallbackRandom(std::uint8_t* out, std::size_t size) {
  const auto wall = std::chrono::system_clock::now().time_since_epoch().count();
  const auto steady = std::chrono::steady_clock::now().time_since_epoch().count();
  const long pid = static_cast<long>(getpid());
  std::string seed;
  seed.append(reinterpret_cast<const char*>(&wall), sizeof wall);
  seed.append(reinterpret_cast<const char*>(&steady), sizeof steady);
  seed.append(reinterpret_cast<const char*>(&pid), sizeof pid);
  const auto digest = sha256(seed);
  for (std::size_t i = 0; i < size && i < digest.size(); ++i) out[i] = digest[i];
  std::string name;
  {
    std::lock_guard lock(logNameMutex);
    name = logName;
  }
  logLine(concat(name,
                 ": event ids: cryptographic random source unavailable; seeding from the clock "
                 "and pid"));
}

void randomBytes(std::uint8_t* out, std::size_t size) {
  if (!cryptoRandom(out, size)) fallbackRandom(out, size);
}

// The machine identifier: /etc/machine-id as read (line end included), else
// the DMI product UUID, else the host name.
std::string machineIdentifier() {
  std::string id = readWholeFile("/etc/machine-id");
  if (id.empty()) id = readWholeFile("/sys/class/dmi/id/product_uuid");
  if (id.empty()) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) id = host;
  }
  return id;
}

// The process number: the pid, mixed with the CRC-32 of the cpuset so that
// processes with the same pid in different containers differ.
std::uint16_t processPart() {
  std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  const std::string cpuset = readWholeFile("/proc/self/cpuset");
  if (cpuset.size() > 1) {
    boost::crc_32_type crc;
    crc.process_bytes(cpuset.data(), cpuset.size());
    pid ^= crc.checksum();
  }
  return static_cast<std::uint16_t>(pid);
}

struct Generator {
  std::array<std::uint8_t, 3> machine{};
  std::uint16_t process = 0;
  std::atomic<std::uint32_t> counter{0};

  Generator() {
    const std::string id = machineIdentifier();
    if (id.empty()) {
      randomBytes(machine.data(), machine.size());
    } else {
      const auto digest = sha256(id);
      std::copy_n(digest.begin(), machine.size(), machine.begin());
    }
    process = processPart();
    std::uint8_t start[3];
    randomBytes(start, sizeof start);
    counter.store((std::uint32_t{start[0]} << 16) | (std::uint32_t{start[1]} << 8) | start[2]);
  }
};

Generator& generator() {
  static Generator instance;  // made once, thread-safe
  return instance;
}

}  // namespace

void internal::formatEventID(const std::array<std::uint8_t, 12>& bytes, std::string& text) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  text.assign(20, '0');
  for (std::size_t group = 0; group < 20; ++group) {
    // Five bits starting at bit 5*group of the big-endian stream; bits past
    // the 96th are the four zero bits of padding.
    unsigned value = 0;
    for (std::size_t bit = group * 5; bit < group * 5 + 5; ++bit) {
      const unsigned set = bit < 96 ? (bytes[bit / 8] >> (7 - bit % 8)) & 1u : 0u;
      value = (value << 1) | set;
    }
    text[group] = kAlphabet[value];
  }
}

void setEventIDLogName(std::string_view name) {
  std::lock_guard lock(logNameMutex);
  logName = name;
}

std::string newEventID() {
  std::string id;
  newEventID(id);
  return id;
}

void newEventID(std::string& id) {
  Generator& g = generator();
  const auto seconds =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  const std::uint32_t count = g.counter.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::array<std::uint8_t, 12> bytes = {
      static_cast<std::uint8_t>(seconds >> 24),
      static_cast<std::uint8_t>(seconds >> 16),
      static_cast<std::uint8_t>(seconds >> 8),
      static_cast<std::uint8_t>(seconds),
      g.machine[0],
      g.machine[1],
      g.machine[2],
      static_cast<std::uint8_t>(g.process >> 8),
      static_cast<std::uint8_t>(g.process),
      static_cast<std::uint8_t>(count >> 16),
      static_cast<std::uint8_t>(count >> 8),
      static_cast<std::uint8_t>(count),
  };
  internal::formatEventID(bytes, id);
}

std::int64_t nowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tv
