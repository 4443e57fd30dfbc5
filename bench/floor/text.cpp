/*
 * Finds fields in raw bytes and builds the bus frames without parsing either. The scanning
 * functions return views into the caller's buffer, so a result is good only while that buffer
 * stays unchanged. The Envelopes methods each hand their pieces to appendPub, which assembles one
 * JSON command in a reused member buffer and appends it to the output as a masked frame. Topics,
 * types and payloads are spliced in as given, so callers escape them first, and the timestamp is
 * whatever setTime stored last.
 */
#include "bench/floor/text.hpp"

#include <cstdio>
#include <cstring>

namespace floorrelay {

std::size_t find(std::string_view text, std::string_view needle, std::size_t from) {
  // Keeps the subtraction below from wrapping round; a start equal to the size is allowed and
  // searches zero bytes.
  if (from > text.size()) return npos;
  const void* at = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return at == nullptr ? npos
                       : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
}

std::string_view stringAt(std::string_view text, std::size_t at) {
  for (std::size_t i = at; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Steps over the escaped character, so in a\"b" the first quote does not end the string and
      // the result is a\"b.
      ++i;
    } else if (text[i] == '"') {
      return text.substr(at, i - at);
    }
  }
  // A string cut off before its closing quote looks the same by size as one that is present but
  // empty.
  return {};
}

std::string_view stringAfter(std::string_view text, std::string_view key, std::size_t from) {
  std::string needle;
  needle.reserve(key.size() + 5);
  // The match is exact: a space after the colon or a value that is not a string is passed over,
  // and nesting depth plays no part.
  needle.append("\"").append(key).append("\":\"");
  const std::size_t at = find(text, needle, from);
  return at == npos ? std::string_view() : stringAt(text, at + needle.size());
}

std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  for (const char c : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get escaped as
    // control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string unescaped(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    // A backslash in last place has nothing to escape and is copied, which also keeps the read of
    // the next character in bounds.
    if (body[i] != '\\' || i + 1 == body.size()) {
      out.push_back(body[i]);
      continue;
    }
    const char next = body[++i];
    out.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next);
  }
  return out;
}

long declaredLength(std::string_view header) {
  static constexpr std::string_view kName = "content-length:";
  for (std::size_t line = 0; line < header.size();) {
    const std::size_t end = find(header, "\r\n", line);
    const std::string_view field = header.substr(line, end == npos ? npos : end - line);
    // The size test comes first because the view is not null-terminated and the comparison reads
    // the name's full length.
    if (field.size() > kName.size() &&
        ::strncasecmp(field.data(), kName.data(), kName.size()) == 0) {
      long length = 0;
      for (const char c : field.substr(kName.size())) {
        // Skips whatever is not a digit, such as the blank after the colon: " 42" gives 42.
        if (c >= '0' && c <= '9') length = length * 10 + (c - '0');
      }
      return length;
    }
    if (end == npos) break;
    line = end + 2;
  }
  return -1;
}

namespace {

void appendFrameOf(std::string& out, unsigned char opcode, std::string_view payload) {
  const std::size_t n = payload.size();
  out.push_back(static_cast<char>(0x80 | opcode));
  if (n < 126) {
    // The high bit says that a masking key follows, so the four key bytes below must be written
    // for every length.
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    // The marker 126 announces a two-byte length, high byte first: 200 bytes give 0xFE, 0x00,
    // 0xC8.
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  out.append(4, '\0');
  out.append(payload);
}

}  // namespace

void appendFrame(std::string& out, std::string_view payload) {
  appendFrameOf(out, 0x1, payload);
}

void appendPong(std::string& out, std::string_view payload) {
  appendFrameOf(out, 0xA, payload);
}

std::string Envelopes::changesTopic(std::string_view thread) const {
  std::string topic = "changes.service.";
  return topic.append(name_).append(".").append(thread);
}

std::string Envelopes::thinkingTopic(std::string_view thread) const {
  std::string topic = "agent.";
  return topic.append(name_).append(".").append(thread).append(".thinking");
}

std::string Envelopes::messageTopic(std::string_view thread) const {
  std::string topic = "agent.";
  return topic.append(thread);
}

void Envelopes::appendChange(std::string& out, std::string_view topic, std::string_view data) {
  appendPub(out, "changes", topic, {}, "{\"data\":", data, "}");
}

void Envelopes::appendTextDelta(std::string& out, std::string_view topic, std::string_view text) {
  appendPub(out, "changes", topic, {}, "{\"data\":{\"type\":\"text_delta\",\"text\":\"", text,
            "\"}}");
}

void Envelopes::appendThinking(std::string& out, std::string_view topic) {
  appendPub(out, "changes", topic, {}, "{\"data\":null}", {}, {});
}

void Envelopes::appendDurable(std::string& out, std::string_view type, std::string_view topic,
                              std::string_view thread, std::string_view role,
                              std::string_view payload) {
  // Starts with a comma because appendPub places it straight after the topic's closing quote.
  std::string extra = ",\"durable\":true,\"ttl\":2592000,\"persistent_meta\":{\"role\":\"";
  extra.append(role).append("\",\"thread_id\":\"").append(thread).append("\"}");
  appendPub(out, type, topic, extra, payload, {}, {});
}

void Envelopes::appendPub(std::string& out, std::string_view type, std::string_view topic,
                          std::string_view extra, std::string_view payloadHead,
                          std::string_view payload, std::string_view payloadTail) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  char id[20];
  std::memcpy(id, "floor00", 7);
  std::uint64_t n = ++count_;
  // Thirteen base-32 digits hold 65 bits, so the whole 64-bit counter fits. Count 33 ends in 11:
  // 33 & 31 is 1, then 33 >> 5 is 1.
  for (int i = 19; i >= 7; --i, n >>= 5) id[i] = kDigits[n & 31];
  char ts[24];
  const int tsLength = std::snprintf(ts, sizeof ts, "%lld", static_cast<long long>(now_));
  // Clearing before each command drops the previous one; the body is finished before framing
  // because the frame's header needs its length.
  body_.clear();
  body_.append("{\"cmd\":\"pub\",\"body\":{\"id\":\"")
      .append(id, sizeof id)
      .append("\",\"type\":\"")
      .append(type)
      .append("\",\"version\":\"1.1\",\"ts\":")
      .append(ts, static_cast<std::size_t>(tsLength))
      .append(",\"source\":\"")
      .append(name_)
      .append("\",\"topic\":\"")
      .append(topic)
      .append("\"")
      .append(extra)
      .append(",\"payload\":")
      .append(payloadHead)
      .append(payload)
      .append(payloadTail)
      .append("}}");
  appendFrame(out, body_);
}

}  // namespace floorrelay
