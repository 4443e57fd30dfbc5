#include "testkit/servers/demo_model.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <variant>

#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"
#include "testkit/servers/demo_choice.hpp"

namespace testkit {

namespace {

using tv::json::Value;

// ---- Reading the request ----

const Value* member(const Value& object, std::string_view key) {
  // A value that is not an object is treated like one without the key, so callers can read a
  // request of odd shape without checking each level first.
  const auto* members = object.get<Value::Object>();
  if (members == nullptr) return nullptr;
  const auto found = members->find(key);
  return found == members->end() ? nullptr : &found->second;
}

// The view points into object, which must outlive it. A missing key, a value of another type and
// an empty string all look the same to the caller.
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
      // Joined without a separator; blocks of other types, tool results among them, add nothing.
      // questionIndex depends on that to pass over messages that hold only results.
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

// Names come from the calls of the whole conversation, matched by id, but results only from the
// last message, since earlier ones belong to steps already past. messages must not be empty;
// demoReply turns an empty list down before it gets here.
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
  const auto* blocks = blocksOf(messages.back());
  if (blocks == nullptr) return results;
  for (const Value& block : *blocks) {
    if (stringMember(block, "type") != "tool_result") continue;
    const auto name = names.find(stringMember(block, "tool_use_id"));
    const Value* isError = member(block, "is_error");
    // A result whose call is not in the conversation still gets described, as "the tool". Only a
    // boolean true marks an error.
    results.push_back({name == names.end() ? "the tool" : name->second,
                       textOf(member(block, "content")),
                       isError && isError->get<bool>() && *isError->get<bool>()});
  }
  return results;
}

// The catalog the request offers: each tool's name, description and input
// properties, the required ones marked.
std::vector<CatalogTool> catalogOf(const Value& request) {
  std::vector<CatalogTool> catalog;
  const Value* tools = member(request, "tools");
  const auto* list = tools ? tools->get<Value::Array>() : nullptr;
  if (list == nullptr) return catalog;
  for (const Value& entry : *list) {
    CatalogTool& tool = catalog.emplace_back();
    tool.name = stringMember(entry, "name");
    tool.description = stringMember(entry, "description");
    const Value* schema = member(entry, "input_schema");
    // The tool stays in the catalog with no properties, so it counts as one that needs no input.
    if (schema == nullptr) continue;
    std::vector<std::string_view> required;
    if (const Value* names = member(*schema, "required")) {
      if (const auto* array = names->get<Value::Array>()) {
        for (const Value& name : *array) {
          if (const auto* text = name.get<std::string>()) required.emplace_back(*text);
        }
      }
    }
    const Value* properties = member(*schema, "properties");
    if (const auto* object = properties ? properties->get<Value::Object>() : nullptr) {
      for (const auto& [name, property] : *object) {
        tool.properties.push_back({name, std::string(stringMember(property, "description")),
                                   std::ranges::find(required, name) != required.end()});
      }
    }
  }
  return catalog;
}

// Where the question of the turn is: the last user message with text (tool
// results come back in user messages too). -1 when there is none.
std::ptrdiff_t questionIndex(const Value::Array& messages) {
  // The index is signed so that the loop can step below 0 and end.
  for (std::ptrdiff_t i = std::ssize(messages) - 1; i >= 0; --i) {
    const Value& message = messages[static_cast<std::size_t>(i)];
    if (stringMember(message, "role") == "user" && !textOf(member(message, "content")).empty()) {
      return i;
    }
  }
  return -1;
}

// The tools called after the message at `from`.
std::vector<std::string> toolsCalledAfter(const Value::Array& messages, std::ptrdiff_t from) {
  std::vector<std::string> names;
  for (std::size_t i = static_cast<std::size_t>(from + 1); i < messages.size(); ++i) {
    if (const auto* blocks = blocksOf(messages[i])) {
      for (const Value& block : *blocks) {
        if (stringMember(block, "type") == "tool_use") {
          names.emplace_back(stringMember(block, "name"));
        }
      }
    }
  }
  return names;
}

// Every text of the conversation, tool results included, newest first: where
// a value the question does not hold may have been seen.
std::vector<std::string> conversationTexts(const Value::Array& messages) {
  std::vector<std::string> texts;
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    const auto* blocks = blocksOf(*message);
    if (blocks == nullptr) {
      texts.push_back(textOf(member(*message, "content")));
      continue;
    }
    // Blocks are walked backwards as well, because findValue stops at the first text that holds a
    // value of the kind: the latest text has to come first. Inputs of earlier tool calls are left
    // out.
    for (auto block = blocks->rbegin(); block != blocks->rend(); ++block) {
      const std::string_view type = stringMember(*block, "type");
      if (type == "text") texts.emplace_back(stringMember(*block, "text"));
      if (type == "tool_result") texts.push_back(textOf(member(*block, "content")));
    }
  }
  return texts;
}

// ---- Speaking ----

// A word or two per fragment, each but the last with its following space.
std::vector<std::string> fragmentsOf(std::string_view text) {
  // The size alternates between one word and two: "Let me look that up" gives "Let ", "me look ",
  // "that " and "up". Joined again, the fragments give the text unchanged.
  std::vector<std::string> fragments;
  std::size_t wordsInFragment = 0;
  std::size_t start = 0;
  // Runs one past the last character, so that the end of the text closes the last fragment as a
  // space would, even when it is a word short.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ' ') continue;
    if (++wordsInFragment < 1 + fragments.size() % 2 && i < text.size()) continue;
    fragments.emplace_back(text.substr(start, std::min(i + 1, text.size()) - start));
    start = i + 1;
    wordsInFragment = 0;
  }
  return fragments;
}

std::string joinList(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

std::optional<std::string> scalarText(const Value& value) {
  if (const auto* text = value.get<std::string>()) return *text;
  if (const auto* flag = value.get<bool>()) return *flag ? "true" : "false";
  if (const auto* number = value.get<double>()) return tv::json::encode(*number).value_or("?");
  return std::nullopt;
}

// Up to three "key value" pairs of an object's scalar members, identifying
// ones first.
std::string describeFields(const Value::Object& object) {
  // Lower ranks come first: keys ending in _id, then the listed ones, then the rest.
  auto rank = [](std::string_view key) {
    constexpr std::string_view kFirst[] = {"id", "symbol", "name", "topic", "type", "healthy"};
    if (key.ends_with("_id")) return 0;
    return std::ranges::find(kFirst, key) != std::end(kFirst) ? 1 : 2;
  };
  std::vector<std::pair<int, std::string>> fields;
  for (const auto& [key, value] : object) {
    if (auto text = scalarText(value)) fields.emplace_back(rank(key), tv::concat(key, " ", *text));
  }
  // The sort has to be stable to keep members of equal rank in the object's own order. For price,
  // symbol and order_id the result starts with order_id, then symbol, then price.
  std::ranges::stable_sort(fields, {}, &std::pair<int, std::string>::first);
  std::vector<std::string> chosen;
  for (std::size_t i = 0; i < fields.size() && i < 3; ++i) chosen.push_back(fields[i].second);
  return joinList(chosen);
}

std::string firstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  return std::string(text.substr(0, 120));
}

// "entry" gives "entries", "key" keeps its y because a vowel precedes it, and "status" gives
// "statuses".
std::string plural(std::string_view word) {
  if (word.ends_with('y') && word.size() > 1 &&
      std::string_view("aeiou").find(word[word.size() - 2]) == std::string_view::npos) {
    return tv::concat(word.substr(0, word.size() - 1), "ies");
  }
  if (word.ends_with('s') || word.ends_with('x') || word.ends_with("ch") || word.ends_with("sh")) {
    return tv::concat(word, "es");
  }
  return tv::concat(word, "s");
}

// What a tool's result holds, in the singular and the plural: the words of
// its name after the verb ("get_open_orders": open order, open orders), or
// entries for a name that is only a verb.
std::pair<std::string, std::string> nounsOf(std::string_view toolName) {
  std::vector<std::string> words = wordsOf(toolName);
  if (toolName.find('_') == std::string_view::npos || words.empty()) return {"entry", "entries"};
  // The verb "get" is already gone, since wordsOf drops it as a stop word; "list" is not one and
  // is removed here. A name with nothing else left keeps it.
  if (words.size() > 1 && words.front() == "list") words.erase(words.begin());
  std::string one;
  for (const std::string& word : words) one += one.empty() ? word : " " + word;
  // With a single word rfind gives npos, and adding 1 wraps it to 0, so the whole word becomes
  // plural. Otherwise only the last one does: "open order" gives "open orders".
  const std::size_t last = one.rfind(' ') + 1;
  return {one, one.substr(0, last) + plural(std::string_view(one).substr(last))};
}

// One or two sentences about one tool's result.
std::string describeResult(const ToolResult& result, bool detailed) {
  const auto [one, many] = nounsOf(result.toolName);
  // Errors are handled before decoding, because their text is quoted whatever its format.
  if (result.isError)
    return tv::concat("The ", result.toolName, " call failed: ", firstLine(result.text), ".");

  // Text that is not JSON is an expected answer, not a failure: it is quoted by its first line.
  auto decoded = tv::json::decode<Value>(result.text);
  if (!decoded) {
    const auto lines = std::ranges::count(result.text, '\n') + 1;
    return tv::concat(result.toolName, " answered with ", lines, lines == 1 ? " line" : " lines",
                      " of text, starting with \"", firstLine(result.text), "\".");
  }
  if (const auto* items = decoded->get<Value::Array>()) {
    if (items->empty()) return tv::concat("I found no ", many, ".");
    std::string out = tv::concat("I found ", items->size(), " ", items->size() == 1 ? one : many);
    std::vector<std::string> names;
    for (const Value& item : *items) {
      // Stops collecting at five. The names are then listed only if they cover all the items, so
      // three strings are spelled out, while six strings give just the count.
      if (auto text = scalarText(item); text && names.size() < 5) names.push_back(*text);
    }
    if (!names.empty() && names.size() == items->size())
      return tv::concat(out, ": ", joinList(names), ".");
    out += ".";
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
  return tv::concat(result.toolName, " answered ", scalarText(*decoded).value_or("null"), ".");
}

std::string summaryOf(const std::vector<ToolResult>& results) {
  std::string out;
  // Results after the third are not described, but a failure among them still decides the closing
  // sentence.
  const std::size_t described = std::min<std::size_t>(results.size(), 3);
  for (std::size_t i = 0; i < described; ++i) {
    if (i > 0) out += " ";
    out += describeResult(results[i], results.size() == 1);
  }
  if (std::ranges::any_of(results, &ToolResult::isError)) {
    out += " You may want to try again in a moment.";
  } else if (out.starts_with("I found no ")) {
    out += " Ask me about something else if you like.";
  } else {
    out += " Ask me if you want more detail.";
  }
  return out;
}

// What the demo says first when the question asks what no tool does: a
// change when every tool only reads, or a kind of value no tool mentions.
// Empty when it asks for neither.
std::string caveatsFor(std::string_view question, const std::vector<CatalogTool>& catalog) {
  std::string out;
  if (asksForAChange(question) && onlyReads(catalog)) {
    out = "I cannot change anything: the tools I have only read.";
  }
  if (const std::optional<std::string> kind = unofferedAsk(question, catalog)) {
    out += tv::concat(out.empty() ? "" : " ", "None of my tools gives ", *kind, ".");
  }
  return out;
}

// Whether the question asks what the demo can do: "help", "which tools do
// you have?", or nothing but words that say nothing ("what can you do?").
bool asksForHelp(std::string_view question) {
  const std::vector<std::string> words = wordsOf(question);
  return words.empty() || std::ranges::find(words, "help") != words.end() ||
         std::ranges::find(words, "tool") != words.end();
}

// The tools and what each does, after the caveats; without any, after
// saying that no tool fits, unless the question asked for the list.
std::string helpText(const std::vector<CatalogTool>& catalog, std::string_view question,
                     std::string_view caveats) {
  if (catalog.empty()) {
    return "I have no tools to look anything up here, so I can only answer in general terms.";
  }
  std::string out;
  if (!caveats.empty()) {
    out = tv::concat(caveats, " ");
  } else if (!asksForHelp(question)) {
    out = "I did not find a tool for that. ";
  }
  out += "These are the tools I can use:";
  for (const CatalogTool& tool : catalog) {
    out += tv::concat("\n- ", tool.name);
    if (!tool.description.empty()) out += tv::concat(": ", tool.description);
  }
  return out + "\nAsk me about one of those.";
}

// ---- Tool input ----

// What a call of `tool` for the question is missing, when it cannot be made.
struct Missing {
  // Points into the catalog's tool, so the catalog must outlive it.
  const InputProperty* property = nullptr;
  ValueKind kind = ValueKind::other;
};

// The input of a call of `tool` for the question: each required property
// from what the question holds, then from what the conversation showed, and
// an optional topic when the question names one. The property that cannot
// be filled when it fails.
std::variant<Value::Object, Missing> toolInput(const CatalogTool& tool, std::string_view question,
                                               const std::vector<std::string>& conversation) {
  std::vector<std::string> context = wordsOf(question);
  for (std::string& word : wordsOf(tool.name)) context.push_back(std::move(word));
  // The question comes first because findValue lets the first text with a value decide: what the
  // user names now outweighs anything seen before. The views refer to the caller's strings.
  std::vector<std::string_view> everywhere{question};
  everywhere.insert(everywhere.end(), conversation.begin(), conversation.end());

  Value::Object input;
  for (const InputProperty& property : tool.properties) {
    const ValueKind kind = kindOf(property, tool);
    if (!property.required && kind != ValueKind::topic) continue;
    // An identifier fits by its letters, which begin the property's name.
    const std::vector<std::string> fitting =
        kind == ValueKind::identifier ? std::vector<std::string>{listedAs(property, kind)}
                                      : context;
    // An optional topic is looked for in the question alone; one from earlier in the conversation
    // would narrow a call the user did not limit.
    std::optional<std::string> value =
        property.required ? findValue(kind, everywhere, fitting)
                          : findValue(kind, std::span(everywhere).first(1), fitting);
    if (value) {
      input.emplace(property.name, std::move(*value));
    } else if (property.required) {
      // A required property of kind other ends here each time, since findValue has no way to find
      // one.
      return Missing{&property, kind};
    }
  }
  return input;
}

// A tool that lists what `missing` needs: one that needs no input itself and
// whose name or description mentions it ("Browse the hub's topic tree").
const CatalogTool* finderFor(const Missing& missing, const std::vector<CatalogTool>& catalog) {
  if (missing.kind == ValueKind::other) return nullptr;
  // For order_id the word is "order", which get_open_orders mentions once wordsOf has made its
  // words singular.
  const std::string listed = listedAs(*missing.property, missing.kind);
  for (const CatalogTool& tool : catalog) {
    // A finder that needed input itself could get stuck the same way, and demoReply calls it with
    // an empty object.
    if (std::ranges::any_of(tool.properties, &InputProperty::required)) continue;
    const std::vector<std::string> words = wordsOf(tool.name + " " + tool.description);
    if (std::ranges::find(words, listed) != words.end()) return &tool;
  }
  return nullptr;
}

std::string questionFor(const CatalogTool& tool, const InputProperty& property) {
  std::string out =
      tv::concat("I would look that up with ", tool.name, ", but it needs ", property.name);
  if (!property.description.empty()) out += tv::concat(" (", property.description, ")");
  return out + " and I do not know which. Which one do you mean?";
}

// The input as the API sends it: in two pieces, or none for an empty object.
std::vector<std::string> inputFragments(std::string_view input) {
  if (input == "{}") return {};
  // Cutting at the middle byte leaves neither piece valid JSON alone, so a client has to join them
  // before parsing. Seven bytes split into 3 and 4.
  const std::size_t half = input.size() / 2;
  return {std::string(input.substr(0, half)), std::string(input.substr(half))};
}

ModelReply paced(std::vector<SseEvent> events, const DemoOptions& options) {
  for (SseEvent& event : events) {
    // Only the deltas are paced; other events keep the delay they came with.
    if (event.name == "content_block_delta") event.delay = options.pace;
  }
  return StreamReply{.events = std::move(events)};
}

ModelReply call(const CatalogTool& tool, const Value::Object& input, std::string_view lead,
                const MessageShape& shape, const DemoOptions& options) {
  const ToolUseScript script{
      .name = tool.name, .inputFragments = inputFragments(tv::json::encode(Value(input)).value())};
  return paced(toolUseAnswer(fragmentsOf(lead), {script}, "tool_use", shape), options);
}

ModelReply say(std::string_view text, const MessageShape& shape, const DemoOptions& options) {
  return paced(textAnswer(fragmentsOf(text), "end_turn", shape), options);
}

}  // namespace

// Makes the same choice as demoReply, but does not look at the tool's input: the reply may call a
// finder first or ask for a value instead.
std::optional<std::string> demoToolFor(std::string_view question,
                                       const std::vector<CatalogTool>& catalog) {
  const std::optional<std::size_t> picked = pickTool(question, catalog);
  if (!picked) return std::nullopt;
  return catalog[*picked].name;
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
  const MessageShape shape{.model = std::string(stringMember(*request, "model").empty()
                                                    ? std::string_view("claude-opus-5")
                                                    : stringMember(*request, "model")),
                           .inputTokens = static_cast<int>(requestBody.size() / 4 + 1)};

  const std::vector<CatalogTool> catalog = catalogOf(*request);
  const std::ptrdiff_t asked = questionIndex(*messages);
  const std::string question =
      asked < 0 ? std::string()
                : textOf(member((*messages)[static_cast<std::size_t>(asked)], "content"));
  const std::optional<std::size_t> picked = pickTool(question, catalog);
  const std::vector<ToolResult> results = toolResultsOf(*messages);
  const std::vector<std::string> called =
      asked < 0 ? std::vector<std::string>{} : toolsCalledAfter(*messages, asked);
  const std::vector<std::string> conversation = conversationTexts(*messages);

  if (!results.empty()) {
    // Back from a call that found what the question's tool needed: that
    // tool now, else an account of what came back.
    if (picked && std::ranges::find(called, catalog[*picked].name) == called.end()) {
      const CatalogTool& tool = catalog[*picked];
      const auto input = toolInput(tool, question, conversation);
      if (const auto* ready = std::get_if<Value::Object>(&input)) {
        return call(tool, *ready, tv::concat("Now I can ask ", tool.name, "."), shape, options);
      }
    }
    return say(summaryOf(results), shape, options);
  }
  const std::string caveats = caveatsFor(question, catalog);
  if (!picked) return say(helpText(catalog, question, caveats), shape, options);

  const CatalogTool& tool = catalog[*picked];
  // A question for a kind of value no tool gives goes to a tool only when
  // it names what that tool needs ("the price on market.alpha.BTC-USD"):
  // a topic found on the hub for "the price of ETH" would answer something
  // else than was asked.
  if (unofferedAsk(question, catalog) &&
      !std::holds_alternative<Value::Object>(toolInput(tool, question, {}))) {
    return say(helpText(catalog, question, caveats), shape, options);
  }
  const std::string opening = caveats.empty() ? std::string() : caveats + " ";
  const auto input = toolInput(tool, question, conversation);
  if (const auto* ready = std::get_if<Value::Object>(&input)) {
    const std::string lead = caveats.empty()
                                 ? tv::concat("Let me look that up with ", tool.name, ".")
                                 : tv::concat(caveats, " Let me see what ", tool.name, " shows.");
    return call(tool, *ready, lead, shape, options);
  }
  const Missing& missing = std::get<Missing>(input);
  const CatalogTool* finder = finderFor(missing, catalog);
  if (finder != nullptr) {
    const std::string listed = listedAs(*missing.property, missing.kind);
    const std::string_view article =
        std::string_view("aeiou").find(listed.front()) == std::string_view::npos ? "a " : "an ";
    return call(*finder, {},
                tv::concat(opening, tool.name, " needs ", article, listed,
                           ". Let me find one with ", finder->name, " first."),
                shape, options);
  }
  return say(opening + questionFor(tool, *missing.property), shape, options);
}

FakeModel::Responder demoResponder(DemoOptions options) {
  // Copies the options, so the responder does not depend on the caller's object.
  return [options](const RecordedRequest& request) { return demoReply(request.body, options); };
}

}  // namespace testkit
