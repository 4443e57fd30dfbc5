// ${...} references in configuration values: the expansion of one text, the
// rules for names, files and fallbacks, and how expansion between parsing
// and decoding decides the type a value ends up with.
#include "cmd/anthropic/configexpand.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "cmd/anthropic/config.hpp"
#include "lib/base/strings.hpp"
#include "lib/yaml/parse.hpp"
#include "support/scratch.hpp"

namespace anthropic {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// REGION unset, HUB_PORT=9090, EMPTY set to "", NESTED holds a reference.
class ReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("REGION");
    env_.set("HUB_PORT", "9090");
    env_.set("EMPTY", "");
    env_.set("NESTED", "${HUB_PORT}");
  }
  ScopedEnv env_;
};

struct ExpandCase {
  const char* in;
  const char* want;  // nullptr when Expand fails
  const char* err;   // the failure's exact text
};

TEST_F(ReferenceTest, ExpandReplacesReferencesOrFailsWithTheReason) {
  const ExpandCase cases[] = {
      {"${HUB_PORT}", "9090", nullptr},
      {"svc-${REGION:-eu}", "svc-eu", nullptr},
      {"${REGION:-}", "", nullptr},
      {"${HUB_PORT:-80}", "9090", nullptr},
      {"${EMPTY:-fallback}", "fallback", nullptr},
      {"price $5 and $HOME", "price $5 and $HOME", nullptr},
      {"a$$b", "a$b", nullptr},
      {"$${HUB_PORT}", "${HUB_PORT}", nullptr},
      {"$$$", "$$", nullptr},
      {"end$", "end$", nullptr},
      {"$x${HUB_PORT}$", "$x9090$", nullptr},
      {"${REGION:-eu}/${REGION:-west}", "eu/west", nullptr},
      {"${HUB_PORT}}", "9090}", nullptr},
      {"${REGION:-a:-b c}", "a:-b c", nullptr},
      {"${REGION:-${HUB_PORT}}", "${HUB_PORT}", nullptr},
      {"${NESTED}", "${HUB_PORT}", nullptr},
      {"caf\xc3\xa9 \xff ${HUB_PORT}", "caf\xc3\xa9 \xff 9090", nullptr},
      {"${HUB_PORT", nullptr, "unterminated ${ in \"${HUB_PORT\" (write $$ for a literal $)"},
      {"ok ${HUB_PORT} then \"${x\n", nullptr,
       "unterminated ${ in \"ok ${HUB_PORT} then \\\"${x\\n\" (write $$ for a literal $)"},
      {"${}", nullptr, "invalid reference ${} (write $$ for a literal $)"},
      {"${:-x}", nullptr, "invalid reference ${:-x} (write $$ for a literal $)"},
      {"${1PORT:-80}", nullptr, "invalid reference ${1PORT:-80} (write $$ for a literal $)"},
      {"${HUB PORT}", nullptr, "invalid reference ${HUB PORT} (write $$ for a literal $)"},
      {"${HUB_PORT:8080}", nullptr,
       "invalid reference ${HUB_PORT:8080} (write $$ for a literal $)"},
      {"${FILE:x}", nullptr, "invalid reference ${FILE:x} (write $$ for a literal $)"},
      {"${REGION}", nullptr,
       "environment variable REGION is not set (or empty) and ${REGION} has no :-default"},
      {"${EMPTY}", nullptr,
       "environment variable EMPTY is not set (or empty) and ${EMPTY} has no :-default"},
      {"${file:}", nullptr, "${file:} needs a path"},
      {"${REGION} ${1X}", nullptr,
       "environment variable REGION is not set (or empty) and ${REGION} has no :-default"},
  };
  for (const ExpandCase& c : cases) {
    tv::Result<std::string> got = Expand(c.in);
    if (c.want != nullptr) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.err) << c.in;
    }
  }
}

TEST(ReferenceSyntax, HasReferenceAndValidName) {
  EXPECT_TRUE(HasReference("x${"));
  EXPECT_TRUE(HasReference("$$"));
  EXPECT_FALSE(HasReference("$ {x} $x {$}"));
  EXPECT_FALSE(HasReference(""));

  for (const char* name : {"A", "_", "hub_port", "HUB_PORT_2", "_9", "aZ09_"}) {
    EXPECT_TRUE(validName(name)) << name;
  }
  for (const char* name :
       {"", "9A", "HUB-PORT", "HUB.PORT", "HUB PORT", "HUB:PORT", "caf\xc3\xa9", "file:x"}) {
    EXPECT_FALSE(validName(name)) << name;
  }
}

TEST(FileReference, ContentLosesAtMostOneLineEnd) {
  ScopedEnv env;
  env.set("HUB_PORT", "9090");
  TempDir dir;
  struct Case {
    const char* content;
    const char* want;
  };
  const Case cases[] = {
      {"secret", "secret"},
      {"secret\n", "secret"},
      {"secret\r\n", "secret"},
      {"secret\n\n", "secret\n"},
      {"secret\n\r", "secret\n"},
      {"  spaced  \t\n", "  spaced  \t"},
      {"", ""},
      {"${HUB_PORT}\n", "${HUB_PORT}"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write("secret.txt", c.content);
    tv::Result<std::string> got = Expand(tv::concat("${file:", path, "}"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << testing::PrintToString(std::string(c.content));
  }
  // The path is used as written: ":-" is part of it, not a fallback.
  const std::string odd = dir.write("a:-b", "odd\n");
  EXPECT_EQ(Expand(tv::concat("${file:", odd, "}")).value_or("failed"), "odd");
}

TEST(FileReference, AnUnreadableFileFailsWithThePathAndTheCause) {
  TempDir dir;
  const std::string missing = (dir.path() / "absent.txt").string();
  tv::Result<std::string> got = resolve(tv::concat("file:", missing));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with(tv::concat("${file:", missing, "}: ")))
      << got.error().message();
  EXPECT_TRUE(got.error().is(tv::ErrorKind::not_found));

  tv::Result<std::string> directory = resolve(tv::concat("file:", dir.path().string()));
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().message().starts_with(tv::concat("${file:", dir.path().string())))
      << directory.error().message();
  EXPECT_FALSE(directory.error().is(tv::ErrorKind::not_found));
}

// A reference names a regular file of at most 1 MiB, symbolic links
// followed; a device, a directory, a FIFO or a larger file fails, naming the
// path, and a FIFO without a writer does not hold the start.
TEST(FileReference, OnlyABoundedRegularFileIsRead) {
  TempDir dir;
  const std::string exact = dir.write("exact", std::string(kMaxReferencedFileBytes, 'k'));
  const std::string over = dir.write("over", std::string(kMaxReferencedFileBytes + 1, 'k'));
  const std::string token = dir.write("token", "tok\n");
  const std::string toToken = (dir.path() / "to-token").string();
  const std::string toZero = (dir.path() / "to-zero").string();
  ASSERT_EQ(::symlink(token.c_str(), toToken.c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", toZero.c_str()), 0);

  EXPECT_EQ(resolve(tv::concat("file:", exact)).value_or("failed").size(), kMaxReferencedFileBytes);
  EXPECT_EQ(resolve(tv::concat("file:", toToken)).value_or("failed"), "tok");

  struct Case {
    std::string path;
    const char* reason;
  };
  const Case refused[] = {
      {"/dev/zero", "not a regular file"},
      {toZero, "not a regular file"},
      {dir.path().string(), "not a regular file"},
      {over, "larger than the limit of 1048576 bytes"},
  };
  for (const Case& c : refused) {
    tv::Result<std::string> got = resolve(tv::concat("file:", c.path));
    ASSERT_FALSE(got) << c.path << " was read";
    EXPECT_TRUE(got.error().message().starts_with(tv::concat("${file:", c.path, "}: ")))
        << got.error().message();
    EXPECT_NE(got.error().message().find(c.reason), std::string::npos) << got.error().message();
  }
}

TEST(FileReference, AFifoFailsWithoutWaitingForAWriter) {
  TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pending = std::async(std::launch::async, [&] { return resolve(tv::concat("file:", fifo)); });
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Lets a reader stuck in open() go, so that the test ends.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    FAIL() << "reading the FIFO waited for a writer";
  }
  tv::Result<std::string> got = pending.get();
  ASSERT_FALSE(got) << "a FIFO was read";
  EXPECT_EQ(got.error().message(),
            tv::concat("${file:", fifo, "}: ", fifo, ": not a regular file"));
}

// What a value ends up as, depending on how it was written.
TEST_F(ReferenceTest, ThePresentationDecidesTheTypeAfterExpansion) {
  struct Case {
    const char* yaml;
    std::int64_t reconnectMaxMs;
    const char* name;
    bool autoStart;
  };
  const Case cases[] = {
      {"reconnect_max_ms: ${HUB_PORT}\n", 9090, "anthropic", true},
      {"name: ${HUB_PORT}\n", 30000, "9090", true},
      {"name: svc-${REGION:-eu}\n", 30000, "svc-eu", true},
      {"name: ${REGION:-}\n", 30000, "anthropic", true},
      {"name: \"${REGION:-}\"\n", 30000, "", true},
      {"name: '${HUB_PORT}'\n", 30000, "9090", true},
      {"name: |\n  ${HUB_PORT}\n", 30000, "9090\n", true},
      {"name: ${HUB_PORT}}\n", 30000, "9090}", true},
      {"name: price $5 and $HOME\n", 30000, "price $5 and $HOME", true},
      {"name: a$$b\n", 30000, "a$b", true},
      {"auto_start: ${FLAG:-false}\n", 30000, "anthropic", false},
      // An explicit string tag on a plain value is cleared by expansion.
      {"reconnect_max_ms: !!str ${HUB_PORT}\n", 9090, "anthropic", true},
      // Keys are never expanded: this one matches no field.
      {"${NAME_KEY:-name}: changed\n", 30000, "anthropic", true},
  };
  for (const Case& c : cases) {
    Config cfg;
    tv::Result<void> done = Decode(c.yaml, cfg);
    ASSERT_TRUE(done) << c.yaml << ": " << done.error().message();
    EXPECT_EQ(cfg.ReconnectMaxMs, c.reconnectMaxMs) << c.yaml;
    EXPECT_EQ(cfg.Name, c.name) << c.yaml;
    EXPECT_EQ(cfg.AutoStart, c.autoStart) << c.yaml;
  }
}

TEST_F(ReferenceTest, DecodeFailures) {
  struct Case {
    const char* yaml;
    const char* err;  // the exact text, or the line the reader's text must name
    bool exact;
  };
  const Case cases[] = {
      // Quoted: the string "9090", which an integer field refuses.
      {"reconnect_max_ms: \"${HUB_PORT}\"\n", "line 1:", false},
      {"reconnect_max_ms: |\n  ${HUB_PORT}\n", "line 1:", false},
      // Explicitly typed values are not expanded; the reference text stays.
      {"name: x\nreconnect_max_ms: !!int ${HUB_PORT}\n", "line 2:", false},
      {"name: x\n\nname2: ${REGION}\n",
       "config line 3: environment variable REGION is not set (or empty) and ${REGION} has no "
       ":-default",
       true},
      {"anthropic:\n  api_key: \"${HUB_PORT\"\n",
       "config line 2: unterminated ${ in \"${HUB_PORT\" (write $$ for a literal $)", true},
      {"list:\n  - ok\n  - ${1PORT:-80}\n",
       "config line 3: invalid reference ${1PORT:-80} (write $$ for a literal $)", true},
      // The first failing reference ends the expansion.
      {"a: ${REGION}\nb: ${}\n",
       "config line 1: environment variable REGION is not set (or empty) and ${REGION} has no "
       ":-default",
       true},
  };
  for (const Case& c : cases) {
    Config cfg;
    tv::Result<void> done = Decode(c.yaml, cfg);
    ASSERT_FALSE(done) << c.yaml;
    if (c.exact) {
      EXPECT_EQ(done.error().message(), c.err) << c.yaml;
    } else {
      EXPECT_NE(done.error().message().find(c.err), std::string::npos)
          << c.yaml << " gave: " << done.error().message();
      EXPECT_FALSE(done.error().message().starts_with("config line")) << done.error().message();
    }
  }
}

TEST_F(ReferenceTest, AReferenceFailureKeepsItsCause) {
  TempDir dir;
  const std::string missing = (dir.path() / "absent").string();
  Config cfg;
  tv::Result<void> done = Decode(tv::concat("\nname: ${file:", missing, "}\n"), cfg);
  ASSERT_FALSE(done);
  EXPECT_TRUE(
      done.error().message().starts_with(tv::concat("config line 2: ${file:", missing, "}: ")))
      << done.error().message();
  EXPECT_TRUE(done.error().is(tv::ErrorKind::not_found));
}

TEST_F(ReferenceTest, AnAnchoredValueIsExpandedOnceAndSeenByEveryAlias) {
  tv::Result<std::shared_ptr<tv::yaml::Node>> document = tv::yaml::parse(
      "port: &p ${HUB_PORT}\n"
      "reconnect_base_ms: *p\n"
      "reconnect_max_ms: *p\n"
      "${HUB_PORT}: key\n");
  ASSERT_TRUE(document);
  ASSERT_TRUE(expandNode(**document));
  const tv::yaml::Node& mapping = *(*document)->children.at(0);
  const tv::yaml::Node& anchored = *mapping.children.at(1);
  EXPECT_EQ(anchored.text, "9090");
  EXPECT_TRUE(anchored.tag.empty());
  EXPECT_EQ(mapping.children.at(3)->target.get(), &anchored);
  EXPECT_EQ(mapping.children.at(6)->text, "${HUB_PORT}");

  Config cfg;
  ASSERT_TRUE(tv::yaml::decode(**document, cfg));
  EXPECT_EQ(cfg.ReconnectBaseMs, 9090);
  EXPECT_EQ(cfg.ReconnectMaxMs, 9090);
}

TEST_F(ReferenceTest, OnlyStringScalarsAreTouched) {
  tv::Result<std::shared_ptr<tv::yaml::Node>> document = tv::yaml::parse(
      "custom: !local ${HUB_PORT}\n"
      "quoted: \"${HUB_PORT}\"\n"
      "plain: ${HUB_PORT}\n");
  ASSERT_TRUE(document);
  ASSERT_TRUE(expandNode(**document));
  const tv::yaml::Node& mapping = *(*document)->children.at(0);
  EXPECT_EQ(mapping.children.at(1)->text, "${HUB_PORT}");
  EXPECT_EQ(mapping.children.at(1)->tag, "!local");
  EXPECT_EQ(mapping.children.at(3)->text, "9090");
  EXPECT_EQ(mapping.children.at(3)->tag, tv::yaml::kStrTag);
  EXPECT_EQ(mapping.children.at(5)->text, "9090");
  EXPECT_EQ(mapping.children.at(5)->tag, "");
}

// A reader that fails after some bytes, to show the failure passes through.
class FailingReader {
 public:
  tv::Result<std::size_t> read(std::span<char> buffer) {
    if (served_) return tv::fail("read config.yml: input/output error");
    served_ = true;
    const std::string_view text = "name: partial\n";
    std::copy(text.begin(), text.end(), buffer.begin());
    return text.size();
  }

 private:
  bool served_ = false;
};

TEST(DecodeReader, AReadFailureIsReturnedUnchangedAndNothingIsDecoded) {
  FailingReader reader;
  Config cfg;
  tv::Result<void> done = DecodeReader(reader, cfg);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "read config.yml: input/output error");
  EXPECT_EQ(cfg.Name, "anthropic");
}

TEST(DecodeReader, ReadsAFileToItsEnd) {
  TempDir dir;
  std::string big = "name: from-file\n";
  for (int i = 0; i < 5000; ++i) big += tv::concat("# filler comment line ", i, "\n");
  big += "max_history_messages: 7\n";
  tv::Result<fileReader> file = fileReader::open(dir.write("big.yml", big));
  ASSERT_TRUE(file);
  Config cfg;
  ASSERT_TRUE(DecodeReader(*file, cfg));
  EXPECT_EQ(cfg.Name, "from-file");
  EXPECT_EQ(cfg.MaxHistoryMessages, 7);
}

}  // namespace
}  // namespace anthropic
