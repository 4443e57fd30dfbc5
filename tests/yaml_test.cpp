// The YAML reader: how scalars are typed and presented in the tree, what a
// malformed or empty input reports, and how a tree decodes into a record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "lib/base/strings.hpp"
#include "lib/yaml/decode.hpp"
#include "lib/yaml/parse.hpp"
#include "lib/yaml/scalar.hpp"

namespace tv::yaml {
namespace {

// Follows YAML from text to record: resolvePlainTag types a plain scalar, parse builds a tree
// whose document node has the root as its first child, and decode fills a record from that tree
// through the record's yamlFields table. Inner and Sample are the records being filled; initial
// values such as "keep" and 7 let a test tell an untouched field from one that was written. Tests
// that expect success go through parsed, which marks a failed parse as a test failure, while
// decoded hands errors back so that their messages can be checked.
struct Inner {
  std::string Label;
  std::int64_t Count = 7;
  static std::span<const Field<Inner>> yamlFields() {
    static constexpr Field<Inner> kFields[] = {field<&Inner::Label>("label"),
                                               field<&Inner::Count>("count")};
    return kFields;
  }
};

struct Sample {
  std::string Text = "keep";
  std::int64_t Number = 1;
  bool Flag = true;
  double Ratio = 0.5;
  Inner Nested;
  // The table ties each key to a member, and a member missing from it would not be filled. The
  // array is static because the span merely refers to it; a local array would be gone when the
  // function returns.
  static std::span<const Field<Sample>> yamlFields() {
    static constexpr Field<Sample> kFields[] = {
        field<&Sample::Text>("text"),     field<&Sample::Number>("number"),
        field<&Sample::Flag>("flag"),     field<&Sample::Ratio>("ratio"),
        field<&Sample::Nested>("nested"),
    };
    return kFields;
  }
};

// After a failed parse the caller gets a fresh Node instead of a null pointer. If that node has no
// children, at(0) in root throws instead of reading out of bounds.
std::shared_ptr<Node> parsed(const std::string& text) {
  Result<std::shared_ptr<Node>> document = parse(text);
  EXPECT_TRUE(document.has_value()) << text << ": " << document.error().message();
  return document ? *document : std::make_shared<Node>();
}

// The reference points into the tree, so the caller has to keep the document in a variable for as
// long as it uses the node.
const Node& root(const std::shared_ptr<Node>& document) {
  return *document->children.at(0);
}

// The value of `key` in the root mapping.
const Node& valueOf(const std::shared_ptr<Node>& document, std::string_view key) {
  const Node& mapping = root(document);
  // Keys and values alternate in one list, a key at i and its value at i + 1. Writing the bound as
  // i + 1 < size also handles an empty mapping, where size() - 1 would wrap around to a huge
  // number.
  for (std::size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    if (mapping.children[i]->text == key) return *mapping.children[i + 1];
  }
  ADD_FAILURE() << "no key " << key;
  // A reference has to be returned, so a missing key gives the mapping itself, after the test has
  // been marked as failed.
  return mapping;
}

Result<Sample> decoded(const std::string& text) {
  Result<std::shared_ptr<Node>> document = parse(text);
  if (!document) return fail(document.error());
  // Decoding starts from a record with its initial values, so a field that the text does not
  // mention still shows them afterwards.
  Sample sample;
  if (Result<void> done = decode(**document, sample); !done) return fail(done.error());
  return sample;
}

TEST(YamlScalar, PlainTextIsTypedByTheCoreRules) {
  struct Case {
    const char* text;
    std::string_view tag;
  };
  // Text that nearly fits a type falls back to a string instead of failing: 0x has no digits, 0o8
  // has a digit that is not octal, 1_000 has a separator, and 2001-12-1 has a day of one digit.
  // Letter case matters too, as NULL is null but nULL is not. yes and on are strings here, not
  // booleans.
  const Case cases[] = {
      {"", kNullTag},
      {"~", kNullTag},
      {"null", kNullTag},
      {"NULL", kNullTag},
      {"nULL", kStrTag},
      {"true", kBoolTag},
      {"False", kBoolTag},
      {"TRUE", kBoolTag},
      {"yes", kStrTag},
      {"on", kStrTag},
      {"42", kIntTag},
      {"-7", kIntTag},
      {"+3", kIntTag},
      {"0755", kIntTag},
      {"0x1F", kIntTag},
      {"-0x10", kIntTag},
      {"0o17", kIntTag},
      {"0x", kStrTag},
      {"0o8", kStrTag},
      {"1_000", kStrTag},
      {"1.5", kFloatTag},
      {"-.5", kFloatTag},
      {"1.", kFloatTag},
      {"1e3", kFloatTag},
      {"2.5E-3", kFloatTag},
      {".inf", kFloatTag},
      {"-.Inf", kFloatTag},
      {".NaN", kFloatTag},
      {"1e", kStrTag},
      {".", kStrTag},
      {"-", kStrTag},
      {"2001-12-14", kTimestampTag},
      {"2001-12-14t21:59:43.10-05:00", kTimestampTag},
      {"2001-12-14 21:59:43.10 -5", kTimestampTag},
      {"2001-12-14T21:59:43Z", kTimestampTag},
      {"2001-12-1", kStrTag},
      {"2001-12-14x", kStrTag},
      {"12:30", kStrTag},
      {"8080/ws", kStrTag},
      {"${HUB_PORT}", kStrTag},
  };
  // The quotes in the message make the row with empty text visible when it fails.
  for (const Case& c : cases) EXPECT_EQ(resolvePlainTag(c.text), c.tag) << '"' << c.text << '"';
}

TEST(YamlParse, ScalarsKeepTheirStyleTagAndLine) {
  auto document = parsed(
      "plain: 42\n"
      "double: \"42\"\n"
      "single: '42'\n"
      "literal: |\n"
      "  two\n"
      "  lines\n"
      "folded: >\n"
      "  one\n"
      "  line\n"
      "tagged: !!str 42\n"
      "typed: !!int \"42\"\n"
      "custom: !local 42\n"
      "bare: ! 42\n");
  struct Want {
    std::string_view key;
    std::string text;
    std::string_view tag;
    ScalarStyle style;
    // Tells a tag written in the input from one the parser worked out: "plain" and "typed" both
    // end up as integers, but just the second says so itself.
    bool explicitTag;
    int line;
  };
  const Want wants[] = {
      {"plain", "42", kIntTag, ScalarStyle::plain, false, 1},
      {"double", "42", kStrTag, ScalarStyle::double_quoted, false, 2},
      {"single", "42", kStrTag, ScalarStyle::single_quoted, false, 3},
      {"literal", "two\nlines\n", kStrTag, ScalarStyle::literal, false, 4},
      {"folded", "one line\n", kStrTag, ScalarStyle::folded, false, 7},
      {"tagged", "42", kStrTag, ScalarStyle::plain, true, 10},
      {"typed", "42", kIntTag, ScalarStyle::double_quoted, true, 11},
      {"custom", "42", "!local", ScalarStyle::plain, true, 12},
      {"bare", "42", kStrTag, ScalarStyle::plain, true, 13},
  };
  for (const Want& want : wants) {
    const Node& node = valueOf(document, want.key);
    EXPECT_EQ(node.kind, NodeKind::scalar) << want.key;
    EXPECT_EQ(node.text, want.text) << want.key;
    EXPECT_EQ(node.tag, want.tag) << want.key;
    EXPECT_EQ(node.style, want.style) << want.key;
    EXPECT_EQ(node.explicitTag, want.explicitTag) << want.key;
    EXPECT_EQ(node.line, want.line) << want.key;
  }
}

TEST(YamlParse, AnInputWithoutADocumentReportsEndOfInput) {
  for (const char* text : {"", "\n\n", "   \n\t\n", "# only a comment\n"}) {
    Result<std::shared_ptr<Node>> document = parse(text);
    ASSERT_FALSE(document) << '"' << text << '"';
    // This kind of error sets an empty input apart from a malformed one; the syntax errors in the
    // next test must not carry it.
    EXPECT_TRUE(document.error().is(ErrorKind::end_of_input)) << document.error().message();
  }
  // A document marker alone is a document whose root is null.
  auto document = parsed("---\n");
  EXPECT_EQ(root(document).kind, NodeKind::scalar);
  // The type is worked out from the text instead of read from node.tag, so this check does not
  // depend on how the parser tags an empty root.
  EXPECT_EQ(resolvePlainTag(root(document).text), kNullTag);
}

TEST(YamlParse, SyntaxErrorsNameTheLine) {
  struct Case {
    const char* text;
    int line;
  };
  const Case cases[] = {
      {"a: 1\nb: [1, 2\n", 3},    {"a: 1\nb: c: d\n", 2},     {"a: 1\n  b: 2\n", 2},
      {"a: \"unterminated\n", 2}, {"a: 1\nb: *missing\n", 2}, {"a: &self [1, *self]\n", 1},
      {"a: 1\n\nb: \xff\n", 3},   {"a: 1\nb: \x01\n", 2},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<Node>> document = parse(c.text);
    ASSERT_FALSE(document) << c.text;
    EXPECT_FALSE(document.error().is(ErrorKind::end_of_input));
    EXPECT_NE(document.error().message().find(concat("line ", c.line, ":")), std::string::npos)
        << c.text << " gave: " << document.error().message();
  }
}

TEST(YamlParse, OnlyTheFirstDocumentIsRead) {
  auto document = parsed("a: 1\n---\na: 2\n");
  // The second a belongs to another document, so it neither overwrites the first value nor counts
  // as a repeated key.
  EXPECT_EQ(valueOf(document, "a").text, "1");
  // What follows the first document is not even parsed.
  auto before = parsed("a: 1\n...\n[unclosed\n");
  EXPECT_EQ(valueOf(before, "a").text, "1");
}

TEST(YamlParse, AnAliasSharesItsAnchorsNode) {
  auto document = parsed("base: &port 9090\nfirst: *port\nsecond: *port\n");
  const Node& anchored = valueOf(document, "base");
  const Node& first = valueOf(document, "first");
  const Node& second = valueOf(document, "second");
  ASSERT_EQ(first.kind, NodeKind::alias);
  // Comparing addresses proves that the alias refers to the anchored node itself and not to an
  // equal copy. The alias is still a node of its own, with the line on which it was written.
  EXPECT_EQ(first.target.get(), &anchored);
  EXPECT_EQ(second.target.get(), &anchored);
  EXPECT_EQ(second.line, 3);
  // A later anchor of the same name applies to the aliases after it.
  auto redefined = parsed("a: &x 1\nb: *x\nc: &x 2\nd: *x\n");
  // b keeps pointing at the node that &x named when the alias was read, so the later &x does not
  // change it.
  EXPECT_EQ(dereference(valueOf(redefined, "b")).text, "1");
  EXPECT_EQ(dereference(valueOf(redefined, "d")).text, "2");
}

TEST(YamlParse, NestingBeyondTheLimitFailsInsteadOfExhaustingTheStack) {
  // A parser that recursed once per bracket without a limit would need 200000 nested calls for
  // this input.
  const std::string deepFlow(200000, '[');
  EXPECT_FALSE(parse(deepFlow));

  std::string deepBlock;
  // Each line is indented one space more than the one before, so each k holds the next; the input
  // ends ten levels past kMaxDepth.
  for (std::size_t depth = 0; depth < kMaxDepth + 10; ++depth) {
    deepBlock += std::string(depth, ' ') + "k:\n";
  }
  Result<std::shared_ptr<Node>> block = parse(deepBlock);
  ASSERT_FALSE(block);
  EXPECT_NE(block.error().message().find("nested deeper"), std::string::npos)
      << block.error().message();

  // Aliases cannot stack anchored trees beyond the limit either.
  std::string chain = "a0: &a0 [[[[[[[[[[1]]]]]]]]]]\n";
  for (int i = 1; i < 200; ++i) {
    // Each line wraps an alias to the previous line in ten brackets. As written, no line is deeper
    // than that, but followed through its aliases the last one reaches about 200 times 10, or 2000
    // levels. The depth therefore has to be counted through alias targets, not just through the
    // text.
    chain += concat("a", i, ": &a", i, " [[[[[[[[[[*a", i - 1, "]]]]]]]]]]\n");
  }
  Result<std::shared_ptr<Node>> aliased = parse(chain);
  ASSERT_FALSE(aliased);
  EXPECT_NE(aliased.error().message().find("aliases nest deeper"), std::string::npos)
      << aliased.error().message();

  // Guards the other side: a hundred levels must still parse, so the limit cannot be lowered below
  // that.
  const std::string withinLimit = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse(withinLimit));
}

TEST(YamlDecode, EveryKindOfFieldIsFilled) {
  Result<Sample> sample = decoded(
      "text: hello world\n"
      "number: -0x10\n"
      "flag: False\n"
      "ratio: 2.5e-1\n"
      "nested:\n"
      "  label: inner\n"
      "  count: 0o17\n");
  ASSERT_TRUE(sample) << sample.error().message();
  EXPECT_EQ(sample->Text, "hello world");
  // The sign applies to the hexadecimal value: -0x10 is -16. Likewise 0o17 below is 1 * 8 + 7, or
  // 15.
  EXPECT_EQ(sample->Number, -16);
  EXPECT_FALSE(sample->Flag);
  // 0.25 has an exact binary form, so comparing with == is sound here.
  EXPECT_EQ(sample->Ratio, 0.25);
  EXPECT_EQ(sample->Nested.Label, "inner");
  EXPECT_EQ(sample->Nested.Count, 15);
}

TEST(YamlDecode, NumbersConvertAtTheirLimits) {
  struct Case {
    const char* text;
    std::int64_t number;
  };
  // The smallest value has a magnitude one above the largest, so reading the digits into a signed
  // 64-bit integer and negating afterwards would overflow. A leading zero does not mean octal:
  // +0755 is 755, and octal needs the 0o prefix.
  const Case cases[] = {
      {"number: 9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"number: -9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"number: +0755", 755},
      {"number: 0x7FFFFFFFFFFFFFFF", std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    Result<Sample> sample = decoded(c.text);
    ASSERT_TRUE(sample) << c.text << ": " << sample.error().message();
    EXPECT_EQ(sample->Number, c.number) << c.text;
  }
  // A float field accepts a scalar typed as an integer; an integer field does not accept 1.5, as a
  // later test shows.
  Result<Sample> floats = decoded("ratio: 3");
  ASSERT_TRUE(floats);
  EXPECT_EQ(floats->Ratio, 3.0);
  floats = decoded("ratio: -.inf");
  ASSERT_TRUE(floats);
  EXPECT_EQ(floats->Ratio, -std::numeric_limits<double>::infinity());
  floats = decoded("ratio: .nan");
  ASSERT_TRUE(floats);
  // NaN is unequal to itself, so EXPECT_EQ could not confirm it.
  EXPECT_TRUE(std::isnan(floats->Ratio));
}

TEST(YamlDecode, NullsMissingAndUnknownKeysLeaveFieldsAlone) {
  // The first text gives each field a null in one spelling or another, the second has keys that
  // match no field, and the last two are null as a whole. Keys are compared with their letter
  // case, so TEXT does not fill text, and the misspelled numbr is ignored without an error.
  for (const char* text :
       {"text: ~\nnumber:\nflag: null\nratio: NULL\nnested:\n",
        "unknown: [1, 2]\nTEXT: upper\nnumbr: 5\nother: {a: b}\n", "nested: ~\n", "---\n", "~\n"}) {
    Result<Sample> sample = decoded(text);
    ASSERT_TRUE(sample) << text << ": " << sample.error().message();
    EXPECT_EQ(sample->Text, "keep") << text;
    EXPECT_EQ(sample->Number, 1) << text;
    EXPECT_TRUE(sample->Flag) << text;
    EXPECT_EQ(sample->Ratio, 0.5) << text;
    EXPECT_EQ(sample->Nested.Count, 7) << text;
  }
  Result<Sample> partial = decoded("nested:\n  label: only\n");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Nested.Label, "only");
  // A nested mapping fills the record in place, so the count it does not mention keeps its 7.
  EXPECT_EQ(partial->Nested.Count, 7);
}

TEST(YamlDecode, AStringFieldTakesAnyScalarsTextAsWritten) {
  // The type of the scalar does not matter for a string field and its value is not normalized:
  // 1.50 does not become 1.5, nor 0x1F 31.
  for (const char* value : {"42", "true", "1.50", "0x1F", "2001-12-14", "'quoted'", "!!int 5"}) {
    Result<Sample> sample = decoded(concat("text: ", value));
    ASSERT_TRUE(sample) << value << ": " << sample.error().message();
    std::string want = value;
    // Quotes and tags are not part of a scalar's text, so these two rows differ from what was
    // written.
    if (want == "'quoted'") want = "quoted";
    if (want == "!!int 5") want = "5";
    EXPECT_EQ(sample->Text, want);
  }
}

TEST(YamlDecode, ValuesThatDoNotConvertFailNamingTheLine) {
  struct Case {
    const char* text;
    int line;
  };
  // The tag decides, not the look of the text: "9090" in quotes or under !!str is a string and
  // does not fill an integer. Values that do not fit fail instead of being rounded or clamped,
  // such as 1.5, 1e999 and 9223372036854775808, which is one above the largest integer. The line
  // is that of the value, not of its key: for "text:" followed by an indented mapping it is 2.
  const Case cases[] = {
      {"number: abc", 1},      {"text: x\n\nnumber: abc\n", 3},
      {"number: \"9090\"", 1}, {"number: !!str 9090", 1},
      {"number: 1.5", 1},      {"number: 9223372036854775808", 1},
      {"number: true", 1},     {"flag: yes", 1},
      {"flag: 1", 1},          {"ratio: fast", 1},
      {"ratio: 1e999", 1},     {"text: [a, b]", 1},
      {"text:\n  a: b\n", 2},  {"nested: 5", 1},
      {"nested:\n  - 1\n", 2}, {"nested:\n  label: x\n  count: many\n", 3},
      {"- a\n- b\n", 1},       {"just text\n", 1},
  };
  for (const Case& c : cases) {
    Result<Sample> sample = decoded(c.text);
    ASSERT_FALSE(sample) << c.text;
    EXPECT_NE(sample.error().message().find(concat("line ", c.line, ":")), std::string::npos)
        << c.text << " gave: " << sample.error().message();
  }
}

TEST(YamlDecode, AKeyGivenTwiceInOneMappingFails) {
  struct Case {
    const char* text;
    int line;
  };
  // The repeat is an error even if both values are equal, as with number, or if no field has that
  // key, as with unknown. The reported line is that of the second occurrence.
  const Case cases[] = {
      {"text: a\ntext: b\n", 2},       {"number: 1\nflag: true\nnumber: 1\n", 3},
      {"unknown: 1\nunknown: 2\n", 2}, {"nested:\n  count: 1\n  count: 2\n", 3},
      {"{text: a, text: b}", 1},
  };
  for (const Case& c : cases) {
    Result<Sample> sample = decoded(c.text);
    ASSERT_FALSE(sample) << c.text;
    EXPECT_NE(sample.error().message().find(concat("line ", c.line, ":")), std::string::npos)
        << c.text << " gave: " << sample.error().message();
  }
  // The same key in two different mappings is no repeat.
  EXPECT_TRUE(decoded("text: a\nnested:\n  label: b\n  count: 2\nother:\n  text: c\n"));
}

TEST(YamlDecode, AScalarWithoutATagIsTypedFromItsText) {
  auto document = parsed("number: '12'\nflag: \"false\"\ntext: \"\"\n");
  // The parser tags the quoted empty text as a string, so it is the clearing below that makes it
  // read as null.
  EXPECT_EQ(valueOf(document, "text").tag, kStrTag);
  // Starts at 1 and steps by 2 to reach the values and leave the keys' tags alone.
  for (std::size_t i = 1; i < root(document).children.size(); i += 2) {
    // This compiles although root returns a const Node: the children are held through pointers,
    // and the constness of the list does not extend to the nodes they point to.
    root(document).children[i]->tag.clear();
  }
  Sample sample;
  sample.Text = "before";
  ASSERT_TRUE(decode(*document, sample));
  // Without its tag the quoted '12' is judged by its text alone and becomes an integer; with the
  // string tag it would have been refused.
  EXPECT_EQ(sample.Number, 12);
  EXPECT_FALSE(sample.Flag);
  // Empty text without a tag reads as null: the field keeps its value.
  EXPECT_EQ(sample.Text, "before");
}

TEST(YamlDecode, AliasesDecodeAsTheirAnchoredValue) {
  // Sample has no fields named defaults or size, so both keys are ignored as unknown, yet the
  // anchors on their values still serve the aliases below.
  Result<Sample> sample = decoded(
      "defaults: &inner {label: shared, count: 3}\n"
      "size: &n 42\n"
      "number: *n\n"
      "nested: *inner\n");
  ASSERT_TRUE(sample) << sample.error().message();
  EXPECT_EQ(sample->Number, 42);
  EXPECT_EQ(sample->Nested.Label, "shared");
  EXPECT_EQ(sample->Nested.Count, 3);
}

TEST(YamlDecode, AMapTakesEveryKeyOfItsMapping) {
  struct Case {
    // The complete map expected after decoding, including the entry "kept" that was there before.
    const char* text;
    std::map<std::string, Inner> want;
    const char* error;  // nullptr: decodes
  };
  // An entry named in the text starts from a new Inner and is not merged with the old one: "kept:
  // {label: new}" gives a count of 7, not the earlier 1. Entries that are not named survive, and a
  // null document changes nothing. A key with a null value still creates an entry, with default
  // contents.
  const Case cases[] = {
      {"a: {label: x}\n\"b*\": {count: 2}\n",
       {{"a", {"x", 7}}, {"b*", {"", 2}}, {"kept", {"k", 1}}},
       nullptr},
      {"a:\n", {{"a", {"", 7}}, {"kept", {"k", 1}}}, nullptr},
      {"kept: {label: new}\n", {{"kept", {"new", 7}}}, nullptr},
      {"~\n", {{"kept", {"k", 1}}}, nullptr},
      {"[1, 2]\n", {}, "yaml: line 1: cannot decode a sequence as a mapping"},
      {"a: {}\na: {}\n", {}, "yaml: line 2: mapping key \"a\" already defined at line 1"},
      {"a: {count: many}\n", {}, "yaml: line 1: cannot decode \"many\" (!!str) as an integer"},
  };
  for (const Case& c : cases) {
    std::map<std::string, Inner> map = {{"kept", {"k", 1}}};
    // The document is a temporary that lives until the end of this statement. The map holds
    // strings of its own, so the checks below do not need the tree.
    const Result<void> done = decodeValue(*parsed(c.text), map);
    if (c.error != nullptr) {
      ASSERT_FALSE(done) << c.text;
      EXPECT_EQ(done.error().message(), c.error);
      // What the map holds after a failed decode is not checked, so callers should not rely on it
      // being unchanged.
      continue;
    }
    ASSERT_TRUE(done) << c.text << ": " << done.error().message();
    // The sizes must be compared first, because map[key] below inserts a default Inner for a
    // missing key. A lost "a" would then read as an empty label and 7, which is just what the row
    // "a:" expects.
    ASSERT_EQ(map.size(), c.want.size()) << c.text;
    for (const auto& [key, inner] : c.want) {
      EXPECT_EQ(map[key].Label, inner.Label) << c.text << " " << key;
      EXPECT_EQ(map[key].Count, inner.Count) << c.text << " " << key;
    }
  }
}

}  // namespace
}  // namespace tv::yaml
