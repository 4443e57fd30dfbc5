// Field tables: each record that travels as a JSON object declares its
// members once, in wire order, for both the reader and the writer.
//
//   template <> struct tv::json::Fields<RouteTopics> {
//     static constexpr auto list = std::tuple{field("market", &RouteTopics::Market),
//                                             field("order", &RouteTopics::Order, omitEmpty)};
//   };
//
// The specialisation lives beside the record, at namespace scope outside the
// record's own namespace (as written above). The writer emits members in the
// table's order; omitEmpty leaves a member out when it holds its empty value
// (empty string, 0, false, absent optional, absent Raw, empty map or vector).
// The reader matches object keys against the table: exact key first, then the
// key without regard to ASCII letter case.
#pragma once

#include <string_view>
#include <tuple>

namespace tv::json {

// Specialise with `static constexpr auto list = std::tuple{field(...), ...};`.
template <class Record>
struct Fields;

template <class T>
concept Record = requires {
  Fields<T>::list;
};

enum class Omit : bool { never = false, whenEmpty = true };
inline constexpr Omit omitEmpty = Omit::whenEmpty;

template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  Omit omit;
  bool plain_key;  // printable ASCII needing no escape: written without a scan
};

namespace internal {
constexpr bool isPlainKey(std::string_view key) {
  for (char c : key) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
      return false;
  }
  return true;
}
}  // namespace internal

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member,
                                      Omit omit = Omit::never) {
  return {key, member, omit, internal::isPlainKey(key)};
}

}  // namespace tv::json
