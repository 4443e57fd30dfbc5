// Event identifiers and timestamps.
#include "lib/base/event_id.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/crc.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tv {
namespace {

// Checks the identifiers by taking them apart again with a decoder written for the test, so that
// an error in the encoder is not mirrored here. An identifier is 12 bytes: four of seconds, three
// for the machine, two for the process and three of a counter. `bytesOf` recovers them,
// `counterOf` picks out the counter, and the tests compare fixed texts, the parts of a fresh
// identifier, and the counter over many calls. The counter's starting value is unknown, so only
// steps and distinct values are checked.
constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuv";

// The 12 bytes behind an identifier text, read independently of the encoder.
std::array<std::uint8_t, 12> bytesOf(const std::string& id) {
  std::array<std::uint8_t, 12> bytes{};
  // `bit` runs over the whole text, five bits per character with the highest first. In "000g" the
  // g is 16, binary 10000, so its top bit is bit 15 and sets the lowest bit of byte 1.
  std::size_t bit = 0;
  for (char c : id) {
    const auto value = static_cast<unsigned>(kAlphabet.find(c));
    for (int i = 4; i >= 0; --i, ++bit) {
      // Twenty characters carry 100 bits but the bytes hold 96; the last four bits are padding and
      // would fall outside the array.
      if (bit < 96 && ((value >> i) & 1u))
        bytes[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    }
  }
  return bytes;
}

// The counter is the last three bytes, highest first, so its range is 0 to 0xFFFFFF.
std::uint32_t counterOf(const std::string& id) {
  const auto b = bytesOf(id);
  return (std::uint32_t{b[9]} << 16) | (std::uint32_t{b[10]} << 8) | b[11];
}

// A file that cannot be opened gives an empty string, which the callers take as not present.
std::string fileText(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

struct FormatCase {
  std::array<std::uint8_t, 12> bytes;
  const char* want;
};

TEST(EventID, TextIsBase32WithExtendedHexDigits) {
  // 96 bits fill 19 characters and leave one bit for the twentieth. That bit is the top one of
  // five, so even twelve 0xff bytes end in g, which is 16, and not in v.
  const FormatCase cases[] = {
      {{}, "00000000000000000000"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, "000g40o40k30e209185g"},
      {{0x65, 0x4e, 0x2a, 0x1b, 0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04},
       "cl72k6uulmveu0820c20"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "vvvvvvvvvvvvvvvvvvvg"},
  };
  // One string for all cases, as a publisher reuses it: each text replaces
  // whatever the string held.
  std::string text = "held before the first identifier";
  for (const auto& c : cases) {
    internal::formatEventID(c.bytes, text);
    EXPECT_EQ(text, c.want);
  }
}

TEST(EventID, FreshIdentifiersHaveTheDocumentedParts) {
  // The clock is read before and after the call, in whole seconds as the identifier stores them,
  // so a second that turns in between does not fail the test.
  const auto before =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  const std::string id = newEventID();
  const auto after =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // An ASSERT, because the parts read below mean nothing if the length is wrong.
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.find_first_not_of(kAlphabet), std::string::npos) << id;
  EXPECT_TRUE(id.back() == '0' || id.back() == 'g') << id;

  const auto b = bytesOf(id);
  // The seconds stand first and highest byte first, which makes identifiers from different seconds
  // sort by time.
  const std::uint32_t seconds =
      (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);

  // Machine part: SHA-256 of /etc/machine-id as read, when this machine has one.
  const std::string machine_id = fileText("/etc/machine-id");
  if (!machine_id.empty()) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(machine_id.data(), machine_id.size(), digest.data(), &length, EVP_sha256(), nullptr);
    EXPECT_EQ(b[4], digest[0]);
    EXPECT_EQ(b[5], digest[1]);
    EXPECT_EQ(b[6], digest[2]);
  }

  // Process part: the pid, mixed with the CRC-32 of the cpuset when it has more than one byte.
  std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  const std::string cpuset = fileText("/proc/self/cpuset");
  if (cpuset.size() > 1) {
    boost::crc_32_type crc;
    crc.process_bytes(cpuset.data(), cpuset.size());
    pid ^= crc.checksum();
  }
  // Only the low 16 bits are kept, high byte first: a mixed value of 0x12345 is stored as 0x23,
  // 0x45.
  EXPECT_EQ(b[7], static_cast<std::uint8_t>(pid >> 8));
  EXPECT_EQ(b[8], static_cast<std::uint8_t>(pid));
}

TEST(EventID, SuccessiveIdentifiersSortInCreationOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) ids.push_back(newEventID());
  for (std::size_t i = 1; i < ids.size(); ++i) {
    const std::uint32_t previous = counterOf(ids[i - 1]);
    const std::uint32_t current = counterOf(ids[i]);
    // The mask lets the step from 0xFFFFFF to 0 pass. The check for exactly one step needs this
    // thread to be the only one making identifiers at the time.
    EXPECT_EQ(current, (previous + 1) & 0xFFFFFF) << ids[i - 1] << " then " << ids[i];
    // Only a wrap of the 24-bit counter within one second may break the order.
    if (current != 0) {
      // Comparing texts is enough: in the alphabet the digits come before the letters, as in
      // ASCII, so the texts sort as the bytes do.
      EXPECT_LT(ids[i - 1], ids[i]);
    }
  }
}

TEST(EventID, ConcurrentCallersNeverShareAnIdentifier) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  // Sized before the threads start, and each thread appends to its own list, so no lock is needed;
  // the lists are read after the joins.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(newEventID());
    });
  }
  for (auto& thread : threads) thread.join();
  // Compares the counters alone, which is stricter than comparing whole identifiers. The 20000
  // values are far fewer than the 24-bit range, so a wrap cannot cause a repeat.
  std::set<std::uint32_t> counters;
  for (const auto& list : made) {
    for (const auto& id : list) counters.insert(counterOf(id));
  }
  EXPECT_EQ(counters.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Timestamp, WallClockNanoseconds) {
  // The two readings enclose the call; this holds as long as the system clock is not set back in
  // between.
  const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::int64_t ts = nowUnixNanos();
  const auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
}

}  // namespace
}  // namespace tv
