/*
 * Plays a language model by fixed rules: it reads a JSON chat request and answers with a stream of
 * events. If the last message carries tool results, the reply sums them up; if its question
 * contains a keyword of an offered tool, the reply calls that tool; otherwise it says what can be
 * asked. A conversation thus runs from question to tool call to summary, yet nothing is remembered
 * between requests, because the whole history is read from each body. One table of tools drives
 * both the choice of a call and the wording about its result.
 */
#include "testkit/demo_model.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

namespace testkit {

namespace {

using tv::json::Value;

// What the demo knows about each tool it may call.
struct DemoTool {
  // Compared exactly with the tool names in the request. toolInput also branches on some of these
  // names, so a renamed entry must be changed there too.
  std::string_view name;
  std::array<std::string_view, 3> keywords;  // lower case; empty ones unused
  std::string_view lead;                     // said before the call
  std::string_view offer;                    // how the help text names it
  std::string_view one;                      // an item of its result
  std::string_view many;
};

// In the order the question's words are tried.
constexpr DemoTool kTools[] = {
    {"get_positions",
     {"position"},
     "Let me look up the open positions.",
     "open positions",
     "open position",
     "open positions"},
    {"list_routes",
     {"route"},
     "Let me fetch the trading routes.",
     "trading routes",
     "route",
     "routes"},
    {"get_status",
     {"status", "health"},
     "Let me check the hub's status.",
     "the hub's status",
     "status entry",
     "status entries"},
    {"get_accounts",
     {"account", "balance"},
     "Let me look at the accounts.",
     "accounts and balances",
     "account",
     "accounts"},
    {"get_open_orders",
     {"open order"},
     "Let me list the open orders.",
     "open orders",
     "open order",
     "open orders"},
    {"get_order_history",
     {"history"},
     "Let me replay that order's history.",
     "an order's history",
     "order event",
     "order events"},
    {"replay",
     {"replay", "market", "price"},
     "Let me replay the recent traffic.",
     "replays of market traffic",
     "event",
     "events"},
    {"explore", {"explore"}, "Let me browse the topic tree.", "the topic tree", "topic", "topics"},
};

// The sample data's topic and order, for questions that name none.
constexpr std::string_view kDefaultOrderTopic = "orders.alpha.BTC-USD";
constexpr std::string_view kDefaultMarketTopic = "market.alpha.BTC-USD";
constexpr std::string_view kDefaultOrderID = "ord-7";

const DemoTool* findTool(std::string_view name) {
  for (const DemoTool& tool : kTools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 can be in a plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- Reading the request ----

const Value* member(const Value& object, std::string_view key) {
  const auto* members = object.get<Value::Object>();
  // A value that is no object counts as one without the key, so lookups on an oddly shaped request
  // yield null instead of failing.
  if (members == nullptr) return nullptr;
  const auto found = members->find(key);
  return found == members->end() ? nullptr : &found->second;
}

// The view points into the string held by `object` and is valid only while that lives unchanged. A
// missing key and a value that is not a string both give an empty view.
std::string_view stringMember(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  const auto* text = value ? value->get<std::string>() : nullptr;
  return text ? std::string_view(*text) : std::string_view();
}

// The blocks of a message's content; a plain string content is one text
// block's worth and has none.
const Value::Array* blocksOf(const Value& message) {
  const Value* content = member(message, "content");
  return content ? content->get<Value::Array>() : nullptr;
}

// The text of a content value: a string, or the text blocks of a list joined.
std::string textOf(const Value* content) {
  if (content == nullptr) return {};
  if (const auto* text = content->get<std::string>()) return *text;
  std::string out;
  if (const auto* blocks = content->get<Value::Array>()) {
    for (const Value& block : *blocks) {
      if (stringMember(block, "type") == "text") out += stringMember(block, "text");
    }
  }
  return out;
}

struct ToolResult {
  std::string toolName;
  std::string text;
  bool isError = false;
};

// A tool result carries only the id of its call, so the whole history is read first to map ids to
// tool names. Results are then taken from the last message alone, since earlier ones belong to
// earlier turns.
std::vector<ToolResult> toolResultsOf(const Value::Array& messages) {
  std::map<std::string, std::string, std::less<>> names;
  for (const Value& message : messages) {
    if (const auto* blocks = blocksOf(message)) {
      for (const Value& block : *blocks) {
        if (stringMember(block, "type") == "tool_use") {
          names[std::string(stringMember(block, "id"))] = stringMember(block, "name");
        }
      }
    }
  }
  std::vector<ToolResult> results;
  // Needs at least one message; demoReply refuses an empty list before calling this.
  const auto* blocks = blocksOf(messages.back());
  if (blocks == nullptr) return results;
  for (const Value& block : *blocks) {
    if (stringMember(block, "type") != "tool_result") continue;
    const auto name = names.find(stringMember(block, "tool_use_id"));
    // A flag that is missing or not a boolean counts as no error.
    const Value* isError = member(block, "is_error");
    results.push_back({name == names.end() ? "the tool" : name->second,
                       textOf(member(block, "content")),
                       isError && isError->get<bool>() && *isError->get<bool>()});
  }
  return results;
}

// A request without a tool list gives an empty result, which leads demoReply to the help text for
// a model without tools.
std::vector<std::string> offeredTools(const Value& request) {
  std::vector<std::string> names;
  const Value* tools = member(request, "tools");
  if (const auto* list = tools ? tools->get<Value::Array>() : nullptr) {
    for (const Value& tool : *list) names.emplace_back(stringMember(tool, "name"));
  }
  return names;
}

// ---- Speaking ----

// A word or two per fragment, each but the last with its following space.
std::vector<std::string> fragmentsOf(std::string_view text) {
  std::vector<std::string> fragments;
  std::size_t wordsInFragment = 0;
  std::size_t start = 0;
  // Runs one step past the last character so that the end of the text closes the last word as a
  // space would.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ' ') continue;
    // The limit alternates between one and two words with the number of fragments so far: "a b c
    // d" becomes "a ", "b c ", "d". At the end of the text a fragment goes out even when it is one
    // word short.
    if (++wordsInFragment < 1 + fragments.size() % 2 && i < text.size()) continue;
    // At the end i + 1 would pass the text, hence the min. Joined together, the fragments give
    // back the exact text.
    fragments.emplace_back(text.substr(start, std::min(i + 1, text.size()) - start));
    start = i + 1;
    wordsInFragment = 0;
  }
  return fragments;
}

std::string joinList(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Gives "a", "a and b" or "a, b and c".
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

std::optional<std::string> scalarText(const Value& value) {
  if (const auto* text = value.get<std::string>()) return *text;
  if (const auto* flag = value.get<bool>()) return *flag ? "true" : "false";
  if (const auto* number = value.get<double>()) return tv::json::encode(*number).value_or("?");
  // Null, arrays and objects have no short text. describeFields leaves such members out, and
  // describeResult does not list such items.
  return std::nullopt;
}

// Up to three "key value" pairs of an object's scalar members, identifying
// ones first.
std::string describeFields(const Value::Object& object) {
  auto rank = [](std::string_view key) {
    constexpr std::string_view kFirst[] = {"id", "symbol", "name", "topic", "type", "healthy"};
    // Lower ranks come first: "order_id" gets 0, "symbol" 1 and "price" 2. A bare "id" lacks the
    // underscore and gets 1 from the list.
    if (key.ends_with("_id")) return 0;
    return std::ranges::find(kFirst, key) != std::end(kFirst) ? 1 : 2;
  };
  std::vector<std::pair<int, std::string>> fields;
  for (const auto& [key, value] : object) {
    if (auto text = scalarText(value)) fields.emplace_back(rank(key), tv::concat(key, " ", *text));
  }
  // The sort must be stable so that fields of equal rank keep the order in which the object yields
  // them.
  std::ranges::stable_sort(fields, {}, &std::pair<int, std::string>::first);
  std::vector<std::string> chosen;
  for (std::size_t i = 0; i < fields.size() && i < 3; ++i) chosen.push_back(fields[i].second);
  return joinList(chosen);
}

std::string firstLine(std::string_view text) {
  // Without a line break find returns npos, and substr then keeps the whole text. The next line
  // caps the quote at 120 bytes.
  text = text.substr(0, text.find('\n'));
  return std::string(text.substr(0, 120));
}

// One or two sentences about one tool's result.
std::string describeResult(const ToolResult& result, bool detailed) {
  const DemoTool* tool = findTool(result.toolName);
  const std::string_view one = tool ? tool->one : "item";
  const std::string_view many = tool ? tool->many : "items";
  if (result.isError)
    return tv::concat("The ", result.toolName, " call failed: ", firstLine(result.text), ".");

  // Failed calls have returned by now, so an error text is quoted as it stands even when it
  // happens to be JSON.
  auto decoded = tv::json::decode<Value>(result.text);
  if (!decoded) {
    // Lines are line breaks plus one, so "a\nb" counts as 2 and text without a break as 1.
    const auto lines = std::ranges::count(result.text, '\n') + 1;
    return tv::concat(result.toolName, " answered with ", lines, lines == 1 ? " line" : " lines",
                      " of text, starting with \"", firstLine(result.text), "\".");
  }
  if (const auto* items = decoded->get<Value::Array>()) {
    if (items->empty()) return tv::concat("I found no ", many, ".");
    std::string out = tv::concat("I found ", items->size(), " ", items->size() == 1 ? one : many);
    std::vector<std::string> names;
    for (const Value& item : *items) {
      if (auto text = scalarText(item); text && names.size() < 5) names.push_back(*text);
    }
    // The sizes agree only if each item is a scalar and there are at most five. Three strings are
    // listed by name; with six, the names stop at 5, 5 differs from 6, and only the count is
    // given.
    if (!names.empty() && names.size() == items->size())
      return tv::concat(out, ": ", joinList(names), ".");
    out += ".";
    // The early return for an empty list above makes front() valid here.
    const auto* first = items->front().get<Value::Object>();
    if (detailed && first != nullptr && !first->empty()) {
      out += tv::concat(items->size() == 1 ? " It has " : " The first has ", describeFields(*first),
                        ".");
    }
    return out;
  }
  if (const auto* object = decoded->get<Value::Object>()) {
    return tv::concat("Here is what ", result.toolName, " reports: ", describeFields(*object), ".");
  }
  // Arrays and objects are handled above, so the only value left without a text is null.
  return tv::concat(result.toolName, " answered ", scalarText(*decoded).value_or("null"), ".");
}

std::string summaryOf(const std::vector<ToolResult>& results) {
  std::string out;
  const std::size_t described = std::min<std::size_t>(results.size(), 3);
  for (std::size_t i = 0; i < described; ++i) {
    if (i > 0) out += " ";
    // Fields of the first item are described only when there is a single result, which keeps a
    // summary of several short.
    out += describeResult(results[i], results.size() == 1);
  }
  // Looks at all the results, not just the three described, so a failure in a fourth one still
  // changes the closing sentence.
  if (std::ranges::any_of(results, &ToolResult::isError)) {
    out += " You may want to try again in a moment.";
  } else if (out.starts_with("I found no ")) {
    // The test above relies on the exact opening words that describeResult gives for an empty
    // list; a change to that wording must be made in both places. Only the first result can
    // trigger it.
    out += " Ask me about something else if you like.";
  } else {
    out += " Ask me if you want more detail.";
  }
  return out;
}

std::string helpText(const std::vector<std::string>& offered) {
  std::vector<std::string> topics;
  for (const DemoTool& tool : kTools) {
    // Follows the table's order, not the request's, and leaves out offered tools that the table
    // does not know.
    if (std::ranges::find(offered, tool.name) != offered.end()) topics.emplace_back(tool.offer);
  }
  if (topics.empty()) {
    return "I have no tools to look anything up here, so I can only answer in general terms.";
  }
  return tv::concat("I can look up ", joinList(topics), ". Ask me about one of those.");
}

// ---- Tool input ----

// The first word of the question that passes `wanted`, without the
// punctuation around it.
std::string findWord(std::string_view question, bool (*wanted)(std::string_view)) {
  std::size_t start = 0;
  while (start < question.size()) {
    std::size_t end = question.find(' ', start);
    if (end == std::string_view::npos) end = question.size();
    std::string_view word = question.substr(start, end - start);
    constexpr std::string_view kPunctuation = "?!,;:.()\"'";
    // Only the ends are trimmed, so "orders.alpha.BTC-USD?" loses its question mark but keeps the
    // dots inside.
    while (!word.empty() && kPunctuation.find(word.back()) != std::string_view::npos) {
      word.remove_suffix(1);
    }
    while (!word.empty() && kPunctuation.find(word.front()) != std::string_view::npos) {
      word.remove_prefix(1);
    }
    // Two spaces in a row, or a word made only of punctuation, give an empty word here, so
    // `wanted` must cope with one. Both predicates below refuse it.
    if (wanted(word)) return std::string(word);
    start = end + 1;
  }
  return {};
}

bool isTopic(std::string_view word) {
  const std::size_t dot = word.find('.');
  // The first dot needs text on both sides: "market.alpha" is a topic, ".alpha" is not.
  return dot != std::string_view::npos && dot > 0 && dot + 1 < word.size();
}

bool isOrderID(std::string_view word) {
  // The size test refuses a bare "ord-", which is 4 characters long.
  return word.starts_with("ord-") && word.size() > 4;
}

std::string quoted(std::string_view text) {
  // Encoding as JSON adds the quotes and escapes what the word contains, so text from the question
  // cannot break the object built around it.
  return tv::json::encode(std::string(text)).value();
}

std::string toolInput(std::string_view tool, std::string_view question) {
  // `question` comes in its original case, unlike the copy that demoToolFor searches, so a topic
  // such as "market.alpha.BTC-USD" reaches the tool unchanged.
  std::string topic = findWord(question, isTopic);
  if (tool == "get_open_orders") {
    return tv::concat(R"({"topic":)", quoted(topic.empty() ? kDefaultOrderTopic : topic), "}");
  }
  if (tool == "replay") {
    return tv::concat(R"({"topic":)", quoted(topic.empty() ? kDefaultMarketTopic : topic),
                      R"(,"limit":10})");
  }
  if (tool == "get_order_history") {
    const std::string order = findWord(question, isOrderID);
    return tv::concat(R"({"order_id":)", quoted(order.empty() ? kDefaultOrderID : order), "}");
  }
  // Browsing has no default topic: without one in the question, the tool gets the empty object
  // below.
  if (tool == "explore" && !topic.empty()) return tv::concat(R"({"prefix":)", quoted(topic), "}");
  return "{}";
}

// The input as the API sends it: in two pieces, or none for an empty object.
std::vector<std::string> inputFragments(std::string_view input) {
  if (input == "{}") return {};
  // The cut ignores JSON structure. {"order_id":"ord-7"} has 20 characters and splits after
  // {"order_id, so a reader has to join the pieces before parsing.
  const std::size_t half = input.size() / 2;
  return {std::string(input.substr(0, half)), std::string(input.substr(half))};
}

ModelReply paced(std::vector<SseEvent> events, const DemoOptions& options) {
  for (SseEvent& event : events) {
    // Only the events that carry content are delayed; the others keep the delay they came with.
    if (event.name == "content_block_delta") event.delay = options.pace;
  }
  return StreamReply{.events = std::move(events)};
}

}  // namespace

std::optional<std::string> demoToolFor(std::string_view question,
                                       const std::vector<std::string>& offered) {
  const std::string lower = lowerCase(question);
  // The table's order decides, not the question's: "any open order history?" contains keywords of
  // two tools and gets get_open_orders if that is offered, because it stands before
  // get_order_history.
  for (const DemoTool& tool : kTools) {
    if (std::ranges::find(offered, tool.name) == offered.end()) continue;
    for (std::string_view keyword : tool.keywords) {
      // Unused keyword slots are empty, and searching for an empty string succeeds at once.
      // Without the first test, an offered tool with a spare slot would match whatever was asked.
      // Keywords match inside words too, so "prices" finds "price".
      if (!keyword.empty() && lower.find(keyword) != std::string::npos) {
        return std::string(tool.name);
      }
    }
  }
  return std::nullopt;
}

ModelReply demoReply(std::string_view requestBody, const DemoOptions& options) {
  auto request = tv::json::decode<Value>(requestBody);
  if (!request) {
    return errorReply(400, "invalid_request_error",
                      tv::concat("the body is not JSON: ", request.error().message()));
  }
  const Value* messagesValue = member(*request, "messages");
  const auto* messages = messagesValue ? messagesValue->get<Value::Array>() : nullptr;
  if (messages == nullptr || messages->empty()) {
    return errorReply(400, "invalid_request_error", "messages: at least one message is required");
  }
  // A missing or empty model name gets a default. The token count is an estimate of four bytes per
  // token plus one, so a body of 400 bytes counts as 101 and the count is at least 1.
  const MessageShape shape{.model = std::string(stringMember(*request, "model").empty()
                                                    ? std::string_view("claude-opus-5")
                                                    : stringMember(*request, "model")),
                           .inputTokens = static_cast<int>(requestBody.size() / 4 + 1)};

  // Checked before the question, so a message that holds both tool results and text is answered
  // with a summary.
  const std::vector<ToolResult> results = toolResultsOf(*messages);
  if (!results.empty())
    return paced(textAnswer(fragmentsOf(summaryOf(results)), "end_turn", shape), options);

  const Value& last = messages->back();
  // A last message from another role gives an empty question, which matches no keyword and so ends
  // in the help text.
  const std::string question =
      stringMember(last, "role") == "user" ? textOf(member(last, "content")) : std::string();
  const std::vector<std::string> offered = offeredTools(*request);
  const std::optional<std::string> tool = demoToolFor(question, offered);
  if (!tool) return paced(textAnswer(fragmentsOf(helpText(offered)), "end_turn", shape), options);

  const ToolUseScript call{.name = *tool,
                           .inputFragments = inputFragments(toolInput(*tool, question))};
  // findTool cannot return null here, because demoToolFor only returns names taken from the same
  // table.
  return paced(toolUseAnswer(fragmentsOf(findTool(*tool)->lead), {call}, "tool_use", shape),
               options);
}

FakeModel::Responder demoResponder(DemoOptions options) {
  // The options are captured by value, so the responder may outlive the caller's copy.
  return [options](const RecordedRequest& request) { return demoReply(request.body, options); };
}

}  // namespace testkit
