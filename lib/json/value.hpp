// The two JSON holders that are not plain C++ types: Value, any JSON value
// decoded into a tree (numbers as doubles, object keys sorted by bytes), and
// Raw, the text of a JSON value kept exactly as received and embedded again
// when re-encoded.
//
//   Value meta = Value::Object{{"role", "user"}, {"turn", 3}};
//   Raw payload{R"({"text":"hi"})"};   // Raw{} is absent and encodes as null
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tv::json {

// Any JSON value. Generic values hold every number as a double, so a number
// that went through a Value comes back in its shortest decimal form.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;  // keys in byte order
  using Data = std::variant<std::nullptr_t, bool, double, std::string, Array, Object>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(double d) : data_(d) {}
  Value(int i) : data_(static_cast<double>(i)) {}
  Value(std::int64_t i) : data_(static_cast<double>(i)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(data_); }
  // The held alternative, or nullptr when the value is of another kind:
  //   if (const auto* text = value.get<std::string>()) ...
  template <class T>
  const T* get() const {
    return std::get_if<T>(&data_);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&data_);
  }
  const Data& data() const { return data_; }
  Data& data() { return data_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Data data_;
};

// The text of one JSON value, not decoded. Empty text means absent: an absent
// Raw is written as null, while a member that was null on the wire holds the
// four characters "null". A present Raw is checked when it is encoded, not
// when it is built; invalid text fails that encoding.
struct Raw {
  Raw() = default;
  Raw(std::string json) : text(std::move(json)) {}  // NOLINT: braced lists of JSON texts read well

  std::string text;

  bool present() const { return !text.empty(); }

  // Marks the text as the codec's own compact encoding, which the writer
  // then embeds as it is, without a second pass over it. The mark holds only
  // while the text stays the very buffer it was given for (moves of a long
  // text keep it); any other text is checked when written, as always.
  void markEncoded() {
    encodedData_ = text.data();
    encodedSize_ = text.size();
  }
  bool encoded() const {
    return encodedSize_ != 0 && encodedSize_ == text.size() && encodedData_ == text.data();
  }

  friend bool operator==(const Raw& a, const Raw& b) { return a.text == b.text; }

 private:
  const char* encodedData_ = nullptr;
  std::size_t encodedSize_ = 0;
};

}  // namespace tv::json
