// The JSON codec: the exact bytes it writes and what it accepts and refuses.
#include "lib/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// A small record placed inside Sample twice, once behind an optional and once directly. An empty
// Sample thus writes null for the optional one and {"name":"","count":0} for the direct one, and
// error paths such as plain.count get a second level.
struct Inner {
  std::string Name;
  std::int64_t Count = 0;
};

// One member of every supported kind; the first block omits nothing.
struct Sample {
  std::string Text;
  std::int64_t Big = 0;
  int Small = 0;
  double Real = 0;
  bool Flag = false;
  std::optional<bool> Maybe;
  std::optional<Inner> Nested;
  Inner Plain;
  std::vector<std::string> List;
  std::map<std::string, std::string> Labels;
  tv::json::Value::Object Meta;
  // Holds generic JSON: a default one is null, and numbers read into it come back as doubles, so
  // 1.50 is written again as 1.5.
  tv::json::Value Any;
  // Holds a piece of JSON as text. Decoding keeps its inner spacing and number spelling, encoding
  // drops the white space, and a default one counts as absent, which is different from one that
  // holds the text null.
  tv::json::Raw Blob;
};

// Two keys that differ only in letter case, to show exact keys win.
struct Cased {
  // Bound to "key", the first entry of the table below, so it also receives spellings such as
  // "Key" that match neither entry exactly.
  std::string Lower;
  std::string Upper;
};

// Every member omitted when empty.
struct Sparse {
  std::string Text;
  std::int64_t Number = 0;
  double Real = 0;
  bool Flag = false;
  std::optional<bool> Maybe;
  std::optional<Inner> Nested;
  std::vector<int> List;
  std::map<std::string, std::string> Labels;
  tv::json::Raw Blob;
  tv::json::Value Any;
};

}  // namespace

// These specialisations sit outside the unnamed namespace because they belong to tv::json. Each
// must be declared before the first encode or decode of its type, since C++ does not allow a
// specialisation after the template has been instantiated for that type.
template <>
struct tv::json::Fields<Inner> {
  static constexpr auto list =
      std::tuple{field("name", &Inner::Name), field("count", &Inner::Count)};
};

template <>
struct tv::json::Fields<Sample> {
  using T = Sample;
  // The order here is the order of the members in the output, and the tests compare whole strings,
  // so moving an entry changes the expected text. A struct member without an entry would be
  // neither written nor read.
  static constexpr auto list = std::tuple{
      field("text", &T::Text),     field("big", &T::Big),     field("small", &T::Small),
      field("real", &T::Real),     field("flag", &T::Flag),   field("maybe", &T::Maybe),
      field("nested", &T::Nested), field("plain", &T::Plain), field("list", &T::List),
      field("labels", &T::Labels), field("meta", &T::Meta),   field("any", &T::Any),
      field("blob", &T::Blob),
  };
};

template <>
struct tv::json::Fields<Cased> {
  // The order matters for reading: when no key matches exactly, the first entry that matches
  // without regard to case takes the value.
  static constexpr auto list = std::tuple{field("key", &Cased::Lower), field("KEY", &Cased::Upper)};
};

template <>
struct tv::json::Fields<Sparse> {
  using T = Sparse;
  // The same kinds as in Sample, but with omitEmpty on each entry, so a default record comes out
  // as {}.
  static constexpr auto list = std::tuple{
      field("text", &T::Text, omitEmpty),   field("number", &T::Number, omitEmpty),
      field("real", &T::Real, omitEmpty),   field("flag", &T::Flag, omitEmpty),
      field("maybe", &T::Maybe, omitEmpty), field("nested", &T::Nested, omitEmpty),
      field("list", &T::List, omitEmpty),   field("labels", &T::Labels, omitEmpty),
      field("blob", &T::Blob, omitEmpty),   field("any", &T::Any, omitEmpty),
  };
};

namespace tv::json {
namespace {

// Encodes a value for a direct comparison with the wanted text. A failed encoding is reported with
// its message, and the function still returns a string, because EXPECT_TRUE does not end the test;
// the marker then makes the caller's comparison fail as well.
std::string encoded(const auto& value) {
  auto text = encode(value);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text.value_or("<failed>");
}

struct NumberCase {
  double value;
  const char* want;
};

TEST(JsonWrite, DoublesInShortestFormPlainBetweenOneMillionthAnd1e21) {
  // The edges of the two notations: 1e-6 is still plain and 1e-7 is not, 1e20 is plain and 1e21 is
  // not. The digits are the fewest that read back to the same double, hence 17 of them for 0.1 +
  // 0.2. The last literal is 2^53 + 1, which a double cannot hold, so it is already
  // 9007199254740992 before the encoder sees it.
  const NumberCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-42, "-42"},
      {2.5, "2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.value), c.want) << c.want;
}

TEST(JsonWrite, IntegersArePlainNumbers) {
  EXPECT_EQ(encoded(std::int64_t{0}), "0");
  // Both ends of the range need all 19 digits. A detour through double would round the maximum to
  // 9223372036854775808.
  EXPECT_EQ(encoded(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(encoded(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(encoded(-7), "-7");
}

TEST(JsonWrite, NonFiniteDoublesFailTheEncoding) {
  EXPECT_FALSE(encode(std::numeric_limits<double>::quiet_NaN()));
  // One infinite element is enough to fail the whole array, although the 1 before it can be
  // written.
  EXPECT_FALSE(encode(std::vector<double>{1, std::numeric_limits<double>::infinity()}));
}

struct StringCase {
  std::string in;
  std::string want;
};

TEST(JsonWrite, StringEscaping) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"plain text / slash", R"("plain text / slash")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"agent.anthropic.>", R"("agent.anthropic.\u003e")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa7",
       "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa7\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xc3(", R"("\ufffd(")"},                              // lead byte without its continuation
      {"\xe2\x80", R"("\ufffd\ufffd")"},                      // each byte of a broken sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // an encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // an overlong form
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.in), c.want) << c.want;
}

TEST(JsonWrite, MembersInTableOrderWithEveryKind) {
  Sample s;
  s.Text = "t";
  s.Big = 1;
  s.Small = 2;
  s.Real = 0.5;
  s.Flag = true;
  s.Maybe = false;
  s.Nested = Inner{"n", 3};
  s.List = {"a", "b"};
  // Given out of order on purpose: the map sorts its keys, so "a" is written before "z". The keys
  // of Meta below are turned round in the same way.
  s.Labels = {{"z", "1"}, {"a", "2"}};
  s.Meta = {{"b", Value::Array{1, "x", nullptr}}, {"a", true}};
  s.Any = 1e21;
  // The spaces around and between the tokens must be gone from the output, since raw text is
  // written again token by token.
  s.Blob.text = R"( [ 1 , {"k" : "v"} ] )";
  EXPECT_EQ(encoded(s),
            R"({"text":"t","big":1,"small":2,"real":0.5,"flag":true,"maybe":false,)"
            R"("nested":{"name":"n","count":3},"plain":{"name":"","count":0},"list":["a","b"],)"
            R"("labels":{"a":"2","z":"1"},"meta":{"a":true,"b":[1,"x",null]},"any":1e+21,)"
            R"("blob":[1,{"k":"v"}]})");
}

TEST(JsonWrite, EmptyValuesWithoutOmissionAreWrittenAsTheirZero) {
  // Without omitEmpty no member may disappear: the empty optionals, the generic value and the
  // absent raw become null, while empty containers keep their brackets.
  EXPECT_EQ(encoded(Sample{}),
            R"({"text":"","big":0,"small":0,"real":0,"flag":false,"maybe":null,"nested":null,)"
            R"("plain":{"name":"","count":0},"list":[],"labels":{},"meta":{},"any":null,)"
            R"("blob":null})");
}

TEST(JsonWrite, OmitEmptyLeavesOutZeroValuesOnly) {
  EXPECT_EQ(encoded(Sparse{}), "{}");
  Sparse s;
  s.Maybe = false;         // present, so written although false
  s.Nested = Inner{};      // present record
  s.Any = Value::Array{};  // not null
  s.Blob.text = "null";    // present raw
  // The keys follow the table and not the order of the assignments above, so blob comes before
  // any.
  EXPECT_EQ(encoded(s), R"({"maybe":false,"nested":{"name":"","count":0},"blob":null,"any":[]})");
  // The values are given by position, so this line depends on the member order of Sparse. A list
  // holding one 0 and a map holding one empty string are not empty and are written; the empty
  // optional, raw and generic values at the end are left out.
  s = Sparse{"x", -1, 0.25, true, true, std::nullopt, {0}, {{"k", ""}}, {}, {}};
  EXPECT_EQ(encoded(s),
            R"({"text":"x","number":-1,"real":0.25,"flag":true,"maybe":true,"list":[0],)"
            R"("labels":{"k":""}})");
}

TEST(JsonWrite, MapKeysSortedByBytes) {
  // std::string compares bytes as unsigned values, so the order is the empty key, then 'R' (0x52),
  // 'r' (0x72), 't', 'z' (0x7a) and last the key that starts with 0xc3. No locale or letter case
  // plays a part.
  const std::map<std::string, int> labels = {{"thread_id", 1}, {"role", 2}, {"Role", 3},
                                             {"\xc3\xa9", 4},  {"z", 5},    {"", 6}};
  EXPECT_EQ(encoded(labels),
            "{\"\":6,\"Role\":3,\"role\":2,\"thread_id\":1,\"z\":5,\"\xc3\xa9\":4}");
}

struct RawCase {
  const char* raw;
  const char* want;
};

TEST(JsonWriteRaw, ReemittedTokenForTokenWithoutWhiteSpace) {
  const RawCase cases[] = {
      {"null", "null"},
      {" \t\r\n{ \"a\" : 1 }\n", R"({"a":1})"},
      {R"({"b":1.50,"a":1E3,"b":-0})", R"({"b":1.50,"a":1E3,"b":-0})"},  // numbers, order, repeats
      {R"("\u003c\/\n\ud83d\ude00")", R"("\u003c\/\n\ud83d\ude00")"},    // escapes as written
      {R"(["<b>","a&b"])", R"(["\u003cb\u003e","a\u0026b"])"},
      {"{\"<\":\"\xe2\x80\xa8\"}", R"({"\u003c":"\u2028"})"},
      {"\"\xff\"", R"("\ufffd")"},
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {"[[], {}, [[ ]]]", "[[],{},[[]]]"},
      {"  -12.5e+3 ", "-12.5e+3"},
      {"\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(Raw{c.raw}), c.want) << c.raw;
}

TEST(JsonWriteRaw, InvalidRawFailsTheWholeRecordAndKeepsTheBuffer) {
  // These include an unclosed object, a trailing comma, a leading zero, two values in a row and an
  // unescaped tab inside a string. A raw member must hold exactly one complete JSON value.
  const char* invalid[] = {"{",   "[1,]",     "{'a':1}", "01", "1 2",
                           "nul", "\"a\tb\"", "{\"a\"}", "NaN"};
  for (const char* raw : invalid) {
    Sample s;
    s.Blob.text = raw;
    // The buffer starts with text of its own to show that a failed encoding leaves nothing behind
    // in it. The raw member is last in the table, so the valid members before it must not leave a
    // partial record either.
    std::string out = "prefix";
    auto done = encode(s, out);
    ASSERT_FALSE(done) << raw;
    EXPECT_NE(done.error().message().find("invalid raw value"), std::string::npos)
        << done.error().message();
    EXPECT_EQ(out, "prefix");
  }
}

TEST(JsonWrite, LongStringsEscapeAcrossBufferGrowth) {
  // Long strings are written in pieces; sequences and escapes that straddle
  // a piece's end must come out whole, written and re-emitted alike.
  const std::string tail = "\xc3\xa9<\xe2\x80\xa8\\\"\xff";
  const std::string tail_json = "\xc3\xa9\\u003c\\u2028\\\\\\\"\\ufffd";
  const std::string tail_raw = "\xc3\xa9<\xe2\x80\xa8\\\\\\\"\xff";  // as a raw token holds it
  // The eleven lengths from 16376 to 16386 move the tail across offset 16384 one byte at a time.
  // With 16383, for example, the first byte of the two-byte character is at offset 16383 and the
  // second at 16384.
  for (std::size_t prefix = 16 * 1024 - 8; prefix <= 16 * 1024 + 2; ++prefix) {
    const std::string text = std::string(prefix, 'a') + tail + "bb";
    const std::string want = "\"" + std::string(prefix, 'a') + tail_json + "bb\"";
    EXPECT_EQ(encoded(text), want) << prefix;
    // Text that is already escaped must pass through unchanged; escaping it a second time would
    // double its backslashes.
    EXPECT_EQ(encoded(Raw{want}), want) << prefix;
    EXPECT_EQ(encoded(Raw{"\"" + std::string(prefix, 'a') + tail_raw + "bb\""}), want) << prefix;
  }
}

TEST(JsonWrite, ValuesBuiltDeeperThanTheLimitFailToEncode) {
  Value deep = Value::Array{};
  // Each round wraps the value in one more array, which gives 601 levels with the innermost one,
  // well past the 512 that are accepted. Such a value never went through the parser, so the writer
  // has to apply the limit itself.
  for (int i = 0; i < 600; ++i) deep = Value::Array{std::move(deep)};
  auto text = encode(deep);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().message().find("exceeded max depth"), std::string::npos);
}

TEST(JsonWriteRaw, AbsentRawIsNull) {
  EXPECT_EQ(encoded(Raw{}), "null");
  // An absent raw inside a list still needs a placeholder, or the elements after it would move to
  // another position.
  EXPECT_EQ(encoded(std::vector<Raw>{Raw{}, Raw{"1"}}), "[null,1]");
}

TEST(JsonWriteIndented, TwoSpacesPerLevelAndRawReindented) {
  Sample s;
  s.List = {"a"};
  s.Meta = {{"k", Value::Object{}}};
  // Compact on purpose: the line breaks and indentation in the result have to come from the
  // writer, which continues at the depth of the member instead of starting again at the margin.
  s.Blob.text = R"({"rows":[1,{"b":"<"}],"e":[],"o":{}})";
  auto text = encodeIndented(s);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, R"({
  "text": "",
  "big": 0,
  "small": 0,
  "real": 0,
  "flag": false,
  "maybe": null,
  "nested": null,
  "plain": {
    "name": "",
    "count": 0
  },
  "list": [
    "a"
  ],
  "labels": {},
  "meta": {
    "k": {}
  },
  "any": null,
  "blob": {
    "rows": [
      1,
      {
        "b": "\u003c"
      }
    ],
    "e": [],
    "o": {}
  }
})");
}

TEST(JsonWriteIndented, ScalarsAndEmptyContainersStayOnOneLine) {
  EXPECT_EQ(encodeIndented(std::vector<Raw>{}).value(), "[]");
  EXPECT_EQ(encodeIndented(Raw{" 3 "}).value(), "3");
  // The raw "[ ]" has a space inside but no element, so it stays on the line as [].
  EXPECT_EQ(encodeIndented(std::vector<Raw>{Raw{"[ ]"}, Raw{"\"x\""}}).value(),
            "[\n  [],\n  \"x\"\n]");
}

TEST(JsonRead, DecodesEveryKind) {
  auto s = decode<Sample>(R"({
    "text": "a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00", "big": -9223372036854775808, "small": 7,
    "real": 2.50, "flag": true, "maybe": false, "nested": {"name": "n", "count": 1},
    "plain": {"count": 2}, "list": ["x", "y"], "labels": {"b": "2", "a": "1"},
    "meta": {"n": 1e3, "s": "v", "l": [true, null, {"z": -0}]},
    "any": [1.50], "blob": {"keep" :  1.50 }
  })");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Text, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(s->Big, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(s->Small, 7);
  EXPECT_EQ(s->Real, 2.5);
  EXPECT_TRUE(s->Flag);
  EXPECT_EQ(s->Maybe, std::optional<bool>(false));
  // An assertion that ends the test, because the lines below dereference the optional.
  ASSERT_TRUE(s->Nested);
  EXPECT_EQ(s->Nested->Name, "n");
  EXPECT_EQ(s->Plain.Count, 2);
  EXPECT_EQ(s->List, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(s->Labels.at("a"), "1");
  // A number in a generic value is a double whatever its spelling, so 1e3 equals 1000.0.
  EXPECT_EQ(s->Meta.at("n"), Value(1000.0));
  EXPECT_EQ(s->Meta.at("l"), (Value::Array{true, nullptr, Value::Object{{"z", -0.0}}}));
  EXPECT_EQ(s->Any, Value(Value::Array{1.5}));
  EXPECT_EQ(s->Blob.text, R"({"keep" :  1.50 })");  // raw text as received
  // Generic numbers come back in their shortest form; the raw member as written.
  EXPECT_EQ(encoded(s->Meta), R"({"l":[true,null,{"z":-0}],"n":1000,"s":"v"})");
}

TEST(JsonRead, ExactKeyBeforeCaseInsensitiveKey) {
  // "KEY" matches the second entry exactly and goes there. "Key" matches neither entry exactly,
  // falls back to a comparison without case, and goes to the first entry.
  auto c = decode<Cased>(R"({"KEY":"upper","Key":"folded"})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Upper, "upper");
  EXPECT_EQ(c->Lower, "folded");  // no exact match: the first key in table order
  auto inner = decode<Inner>(R"({"NAME":"a","Count":4})");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->Name, "a");
  EXPECT_EQ(inner->Count, 4);
}

TEST(JsonRead, UnknownMembersIgnoredAndRepeatedKeyTakesTheLast) {
  // Keys are compared after their escapes are decoded. The fourth key reads "name2", which is
  // unknown and skipped; the last one reads "name" and overwrites "last", which had overwritten
  // "first".
  auto inner = decode<Inner>(
      R"({"other":{"deep":[1,{"x":null}]},"name":"first","name":"last","\u006eame2":1,"na\u006de":"escaped"})");
  ASSERT_TRUE(inner) << inner.error().message();
  EXPECT_EQ(inner->Name, "escaped");
}

TEST(JsonRead, NullLeavesMembersAsTheyAreButRawHoldsNull) {
  Sample s;
  s.Text = "kept";
  s.Big = 5;
  s.Maybe = true;
  s.List = {"kept"};
  s.Any = "kept";
  // This form decodes into an existing record, so the values set above show what null does: even
  // the optional keeps its true and is not cleared. An optional decoded into a fresh value stays
  // empty on null.
  ASSERT_TRUE(
      decode(R"({"text":null,"big":null,"maybe":null,"list":null,"any":null,"blob":null})", s));
  EXPECT_EQ(s.Text, "kept");
  EXPECT_EQ(s.Big, 5);
  EXPECT_EQ(s.Maybe, std::optional<bool>(true));
  EXPECT_EQ(s.List, std::vector<std::string>{"kept"});
  EXPECT_EQ(s.Any, Value("kept"));
  EXPECT_EQ(s.Blob.text, "null");
  // A whole record given as null stays as it was too.
  ASSERT_TRUE(decode("null", s));
  EXPECT_EQ(s.Text, "kept");
  auto absent = decode<Sample>("{}");
  ASSERT_TRUE(absent);
  // A missing key leaves the raw member absent, whereas the null above made it present with the
  // text null. A caller can tell the two apart.
  EXPECT_FALSE(absent->Blob.present());
}

struct BadCase {
  const char* text;
  const char* message;  // a piece of the error text
};

TEST(JsonRead, WrongKindFailsAndLeavesTheTargetUnchanged) {
  // Integers are judged by their spelling: 1.0 and 1e2 are refused although both are whole
  // numbers. The range cases are one above the largest value, 2147483647 + 1 for the int and 2^63
  // for the 64-bit member. The message starts with the path to the value, with dots for members
  // and map keys and an index for list elements, as in list[1]; at the top level there is no path.
  const BadCase cases[] = {
      {R"({"text":1})", "text: expected a string, found a number"},
      {R"({"big":"1"})", "big: expected an integer, found a string"},
      {R"({"big":1.0})", "expected an integer, found the number 1.0"},
      {R"({"big":1e2})", "expected an integer"},
      {R"({"big":1E2})", "expected an integer"},
      {R"({"big":-0.5})", "expected an integer"},
      {R"({"big":9223372036854775808})", "out of range"},
      {R"({"small":2147483648})", "out of range"},
      {R"({"real":true})", "expected a number, found a boolean"},
      {R"({"real":1e400})", "out of range"},
      {R"({"flag":"true"})", "expected a boolean"},
      {R"({"maybe":0})", "expected a boolean"},
      {R"({"nested":[]})", "nested: expected an object, found an array"},
      {R"({"plain":{"count":"x"}})", "plain.count: expected an integer"},
      {R"({"list":"a"})", "expected an array"},
      {R"({"list":["a",2]})", "list[1]: expected a string"},
      {R"({"labels":{"a":1}})", "labels.a: expected a string"},
      {R"({"meta":[]})", "expected an object"},
      {R"([])", "expected an object, found an array"},
      {R"("text")", "expected an object, found a string"},
  };
  for (const auto& c : cases) {
    Sample s;
    s.Text = "before";
    auto done = decode(c.text, s);
    ASSERT_FALSE(done) << c.text;
    // Just a piece of the message is compared, so wording around it may change without touching
    // this table.
    EXPECT_NE(done.error().message().find(c.message), std::string::npos)
        << c.text << " -> " << done.error().message();
    EXPECT_EQ(s.Text, "before") << c.text;
  }
}

TEST(JsonRead, RefusesTextThatIsNotJson) {
  // Each piece of text names the place where the parser stopped. In 01 the zero is already a
  // complete number, so the 1 is reported as a stray character after the pair. A byte order mark
  // is refused like any other unexpected byte and is shown in hexadecimal.
  const BadCase cases[] = {
      {"nonsense", "invalid character"},
      {"{\"text\":\"a\"} trailing", "invalid character 't' after top-level value"},
      {"{} {}", "after top-level value"},
      {"{\"text\":\"a\",}", "looking for beginning of object key string"},
      {"{\"list\":[\"a\",]}", "looking for beginning of value"},
      {"{'text':'a'}", "invalid character '\\''"},
      {"{\"big\":01}", "after object key:value pair"},
      {"{\"big\":+1}", "looking for beginning of value"},
      {"{\"real\":.5}", "looking for beginning of value"},
      {"{\"real\":1.}", "after decimal point"},
      {"{\"real\":1e}", "in exponent"},
      {"{\"real\":NaN}", "looking for beginning of value"},
      {"{\"flag\":True}", "looking for beginning of value"},
      {"{\"flag\":tru}", "in literal true"},
      {"{\"text\":\"a\tb\"}", "in string literal"},
      {"{\"text\":\"\\x\"}", "in string escape code"},
      {"{\"text\":\"\\u12g4\"}", "hexadecimal"},
      {"{\"text\" \"a\"}", "after object key"},
      {"// comment\n{}", "invalid character '/'"},
      {"{\"text\":\"a\"", "unexpected end of input"},
      {"\xef\xbb\xbf{}", "invalid character '\\xef'"},
  };
  for (const auto& c : cases) {
    auto done = decode<Sample>(c.text);
    ASSERT_FALSE(done) << c.text;
    EXPECT_NE(done.error().message().find(c.message), std::string::npos)
        << c.text << " -> " << done.error().message();
  }
}

TEST(JsonRead, EmptyOrTruncatedInputIsEndOfInput) {
  // Input that stops too early has an error kind of its own, even in the middle of a string or of
  // the word true, so a caller can tell it from input that is wrong. The "x" below is wrong at its
  // first byte and must not get that kind.
  for (const char* text : {"", "   \n", "{", "[1,", "\"abc", "tr"}) {
    auto done = decode<Value>(text);
    ASSERT_FALSE(done) << text;
    EXPECT_TRUE(done.error().is(ErrorKind::end_of_input)) << text << ": " << done.error().message();
  }
  EXPECT_FALSE(decode<Value>("x").error().is(ErrorKind::end_of_input));
}

TEST(JsonRead, DecodeFirstIgnoresWhatFollowsTheValue) {
  auto list = decodeFirst<std::vector<Raw>>(" [ {\"a\" : 1}, 2 ] trailing {");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // The element keeps its inner spaces but not those around it, so the text runs from the first to
  // the last character of the value.
  EXPECT_EQ((*list)[0].text, "{\"a\" : 1}");
  EXPECT_EQ((*list)[1].text, "2");
  EXPECT_FALSE(decode<std::vector<Raw>>(" [ 1 ] trailing"));
  // The null is a complete value for the optional, which then holds nothing; the decoding itself
  // succeeds.
  EXPECT_TRUE(decodeFirst<std::optional<std::vector<int>>>("null")->has_value() == false);
  EXPECT_TRUE(decodeFirst<Value>("").error().is(ErrorKind::end_of_input));
}

TEST(JsonRead, StringsAreRepairedToValidUtf8) {
  const StringCase cases[] = {
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},    // lone high surrogate
      {R"("\ude00x")", "\xef\xbf\xbdx"},  // lone low surrogate
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},                           // high surrogate then a plain escape
      {"\"a\xff\"", "a\xef\xbf\xbd"},  // invalid byte
      {"\"\xc3\xa9\"", "\xc3\xa9"},
      {R"("\u0000")", std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    auto text = decode<std::string>(c.in);
    ASSERT_TRUE(text) << c.in;
    EXPECT_EQ(*text, c.want) << c.in;
  }
}

TEST(JsonRead, OptionalDistinguishesAbsentFromEmpty) {
  using Rows = std::optional<std::vector<Raw>>;
  EXPECT_FALSE(decode<Rows>("null")->has_value());
  auto empty = decode<Rows>("[]");
  // The outer check is for the decoding, the inner one for the optional. An empty list must be
  // present, unlike the null above.
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  auto rows = decode<Rows>(R"([{"b":2, "a":1}, null, "x"])");
  ASSERT_TRUE(rows && rows->has_value());
  // A null element becomes a raw that holds the text null, so the list keeps its three rows.
  EXPECT_EQ((**rows)[1].text, "null");
  EXPECT_EQ(encodeIndented(**rows).value(),
            "[\n  {\n    \"b\": 2,\n    \"a\": 1\n  },\n  null,\n  \"x\"\n]");
}

TEST(JsonRead, GenericValuesKeepKindsAndSortKeys) {
  // The second "a" replaces the first one as a whole. The two objects are not merged, so "d" and
  // "c" are gone from the output.
  auto value = decode<Value>(R"({"b":[1.50,"s",false,null],"a":{"d":1e-7,"c":{}},"a":{"e":0.1}})");
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(encoded(*value), R"({"a":{"e":0.1},"b":[1.5,"s",false,null]})");
  EXPECT_FALSE(decode<Value>("1e400"));
  // A number too small for a double becomes zero, while one too large, like the 1e400 above, is an
  // error.
  EXPECT_EQ(decode<Value>("1e-400").value(), Value(0.0));
  EXPECT_EQ(decode<Value>("-1e-400").value(), Value(-0.0));
}

// Builds text nested to the given depth: two levels of {"a": and } around 1 give {"a":{"a":1}}. An
// empty middle makes the innermost array empty.
std::string nested(int depth, const std::string& open, const std::string& close,
                   const std::string& middle) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += middle;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonRead, NestingIsBoundedWithoutExhaustingTheStack) {
  // 512 levels are accepted everywhere; one more, or a hundred thousand, fail cleanly.
  const std::string ok_arrays = nested(512, "[", "]", "");
  const std::string ok_objects = nested(512, "{\"a\":", "}", "1");
  EXPECT_TRUE(decode<Value>(ok_arrays));
  EXPECT_TRUE(decode<Raw>(ok_objects));
  auto value = decode<Value>(ok_objects);
  ASSERT_TRUE(value);
  EXPECT_EQ(encoded(*value), ok_objects);
  EXPECT_EQ(encoded(Raw{ok_arrays}), ok_arrays);
  // The writer counts the levels around a raw member too.
  Sample holder;
  holder.Blob.text = ok_arrays;
  // The record around the raw member is one level and the arrays are 512, which makes 513. The
  // same raw text alone was written without error just above.
  EXPECT_FALSE(encode(holder));
  EXPECT_FALSE(encodeIndented(holder));
  EXPECT_FALSE(encodeIndented(std::vector<Sample>{holder, holder}));

  // One level too many, then depths that would exhaust the stack if each level cost a nested call
  // without a limit. The million opening brackets are never closed, so the depth has to be noticed
  // before the end of the input is.
  for (const std::string& text : {nested(513, "[", "]", ""), nested(100000, "[", "]", ""),
                                  std::string(1000000, '['), nested(100000, "{\"a\":", "}", "1")}) {
    auto generic = decode<Value>(text);
    ASSERT_FALSE(generic);
    EXPECT_NE(generic.error().message().find("exceeded max depth"), std::string::npos);
    EXPECT_FALSE(decode<Raw>(text));
    EXPECT_FALSE(decode<Sample>(R"({"blob":)" + text + "}"));
    // A member with an unknown key is skipped, but skipping has to walk through its value, so the
    // limit must hold there as well.
    EXPECT_FALSE(decode<Sample>(R"({"unknown":)" + text + "}"));
    EXPECT_FALSE(encode(Raw{text}));
  }
}

TEST(JsonRead, LargeInputDecodes) {
  // Eight mebibytes in a single string, followed below by many small values: 100000 rows of 13
  // bytes make about 1.4 million bytes with their commas.
  std::string big(8 << 20, 'x');
  auto text = decode<std::string>("\"" + big + "\"");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), big.size());
  std::vector<Raw> rows(100000, Raw{"{\"a\":[1,2,3]}"});
  auto round = decode<std::vector<Raw>>(encoded(rows));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->size(), rows.size());
}

TEST(JsonRoundTrip, EncodedValuesDecodeToThemselves) {
  Sample s;
  s.Text = "<tag> & \xe2\x80\xa8 \"q\" \x01";
  s.Big = std::numeric_limits<std::int64_t>::max();
  // The sum is not exactly 0.3. It compares equal after the round trip because the writer gives
  // enough digits to restore the same double.
  s.Real = 0.1 + 0.2;
  s.Maybe = false;
  s.Labels = {{"k", "v"}};
  s.Meta = {{"x", -0.0}, {"y", 1e-7}, {"z", 1e21}};
  // Already compact and escaped, so it comes back byte for byte. Spaces or a plain < would be
  // changed by the writer and the comparison at the end would fail.
  s.Blob.text = R"({"k":"\u003c"})";
  auto text = encode(s);
  ASSERT_TRUE(text);
  auto back = decode<Sample>(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Text, s.Text);
  EXPECT_EQ(back->Big, s.Big);
  EXPECT_EQ(back->Real, s.Real);
  EXPECT_EQ(back->Maybe, s.Maybe);
  EXPECT_EQ(back->Labels, s.Labels);
  EXPECT_EQ(back->Meta, s.Meta);
  // The comparison of the whole map cannot show a lost minus sign, because both zeros compare
  // equal, so the sign bit is read directly.
  EXPECT_TRUE(std::signbit(*back->Meta.at("x").get<double>()));
  EXPECT_EQ(back->Blob.text, s.Blob.text);
}

}  // namespace
}  // namespace tv::json
