/*
 * Scores catalog tools against a question and pulls topics and identifiers out of text, with plain
 * word matching. wordsOf reduces a text to a set of comparable words, and pickTool, kindOf and the
 * fit of a topic rest on it, so a change there shifts both the choice of a tool and the values
 * found. The kind that kindOf gives steers findValue, which cuts a text into tokens, keeps those
 * of the right shape and ranks them by fit. Nothing is kept between calls.
 */
#include "testkit/servers/demo_choice.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace testkit {

namespace {

// The cast matters because the cctype functions are undefined for negative values, which a plain
// char may hold for non-ASCII bytes.
bool isAlnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool contains(const std::vector<std::string>& words, std::string_view word) {
  return std::ranges::find(words, word) != words.end();
}

// "queries" becomes "query" and "orders" becomes "order", while "status" and "address" stay whole.
// The length tests hold back on short words: "ties" misses the first rule and loses only its s.
std::string singular(std::string word) {
  if (word.size() > 4 && word.ends_with("ies")) return word.substr(0, word.size() - 3) + "y";
  if (word.size() > 3 && word.ends_with('s') && !word.ends_with("ss") && !word.ends_with("us") &&
      !word.ends_with("is")) {
    word.pop_back();
  }
  return word;
}

// Words that say nothing about which tool fits, as written.
constexpr std::string_view kStopWords[] = {
    "all",   "an",    "and",  "any",   "are",  "be",    "can", "could", "did",  "do",     "does",
    "for",   "from",  "get",  "give",  "has",  "have",  "how", "in",    "is",   "it",     "its",
    "let",   "me",    "my",   "of",    "on",   "one",   "or",  "our",   "per",  "please", "the",
    "their", "there", "this", "those", "to",   "want",  "was", "we",    "what", "when",   "where",
    "which", "who",   "why",  "will",  "with", "would", "you", "your"};

// A common word of questions and the words a catalog may use for it.
struct Synonym {
  std::string_view word;
  std::array<std::string_view, 2> means;  // empty ones unused
};
// The keys are matched after wordsOf, so they stand in the singular. Lookup goes one step only:
// "fund" gives "balance" and "account", but what "balance" itself stands for is not followed.
constexpr Synonym kSynonyms[] = {
    {"show", {"list"}},
    {"display", {"list"}},
    {"last", {"recent"}},
    {"latest", {"recent"}},
    {"newest", {"recent"}},
    {"healthy", {"health", "status"}},
    {"health", {"status"}},
    {"up", {"health", "status"}},
    {"configured", {"setting"}},
    {"configuration", {"setting"}},
    {"config", {"setting"}},
    {"balance", {"account"}},
    {"fund", {"balance", "account"}},
    {"money", {"balance", "account"}},
    {"trade", {"traffic"}},
    {"price", {"traffic"}},
    {"market", {"traffic"}},
    {"holding", {"position"}},
};

// The word and what it stands for.
std::vector<std::string_view> formsOf(const std::string& word) {
  // The views point into word and the table, so word must outlive the result.
  std::vector<std::string_view> forms{word};
  for (const Synonym& synonym : kSynonyms) {
    if (synonym.word != word) continue;
    for (std::string_view meant : synonym.means) {
      if (!meant.empty()) forms.push_back(meant);
    }
  }
  return forms;
}

// A tool's words, split into those of its name and those of its description.
struct ToolWords {
  std::vector<std::string> name;
  std::vector<std::string> description;
};

// Runs of letters, digits and the punctuation inside topics and identifiers,
// without punctuation at either end.
std::vector<std::string_view> valueTokens(std::string_view text) {
  auto inToken = [](char c) { return isAlnum(c) || c == '.' || c == '-' || c == '_'; };
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !inToken(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && inToken(text[end])) ++end;
    // In "see orders.alpha." the final dot is part of the run and is trimmed below, while the
    // inner one stays.
    std::string_view token = text.substr(i, end - i);
    while (!token.empty() && !isAlnum(token.front())) token.remove_prefix(1);
    while (!token.empty() && !isAlnum(token.back())) token.remove_suffix(1);
    if (!token.empty()) tokens.push_back(token);
    i = end;
  }
  return tokens;
}

// Takes "orders.alpha" but not "3.14", which starts with a digit, nor "e.g", whose parts have one
// character. Asking for two characters also turns down empty parts, as in "wait...what".
bool isTopic(std::string_view token) {
  if (token.find('.') == std::string_view::npos) return false;
  if (std::isalpha(static_cast<unsigned char>(token.front())) == 0) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = token.find('.', start);
    const std::string_view part = token.substr(start, dot - start);
    if (part.size() < 2) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// "ord-7" passes; "read-only" has no digit and "2024-01" no letter.
bool isIdentifier(std::string_view token) {
  return token.find('.') == std::string_view::npos && token.find('-') != std::string_view::npos &&
         std::ranges::any_of(token,
                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
         std::ranges::any_of(token,
                             [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

// How well a value fits: the context words among its own words; for an
// identifier, whether its letters begin the context's first word
// ("ord-7" for order_id).
int fit(ValueKind kind, std::string_view value, const std::vector<std::string>& context) {
  if (kind == ValueKind::identifier) {
    // For "ord-7" and a context that starts with "order" the letters are "ord", which gives 1;
    // "cl-3" gives 0.
    std::string letters;
    for (char c : value.substr(0, value.find('-'))) letters += lower(c);
    return !context.empty() && context.front().starts_with(letters) ? 1 : 0;
  }
  int shared = 0;
  for (const std::string& word : wordsOf(value)) shared += contains(context, word) ? 1 : 0;
  return shared;
}

}  // namespace

std::vector<std::string> wordsOf(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !isAlnum(text[i])) ++i;
    std::string word;
    while (i < text.size() && isAlnum(text[i])) word += lower(text[i++]);
    // Stop words are checked before the singular is taken, since the list holds forms such as
    // "does" and "its".
    if (word.size() < 2 || std::ranges::find(kStopWords, word) != std::end(kStopWords)) continue;
    word = singular(std::move(word));
    // Repeats are dropped, so saying a word twice gives it no more weight.
    if (!contains(words, word)) words.push_back(std::move(word));
  }
  return words;
}

std::optional<std::size_t> pickTool(std::string_view question,
                                    std::span<const CatalogTool> catalog) {
  std::vector<ToolWords> tools;
  for (const CatalogTool& tool : catalog) {
    tools.push_back({wordsOf(tool.name), wordsOf(tool.description)});
  }
  // With list_routes and get_open_orders, both without descriptions, "list my open orders" scores
  // 2 for the first through "list" and 4 for the second through "open" and "order". Were "list" in
  // both names, each would get 2 / 2 = 1 for it.
  std::vector<double> scores(catalog.size(), 0.0);
  for (const std::string& word : wordsOf(question)) {
    // Each form's weight in each tool; a word scores its best form.
    std::vector<double> best(catalog.size(), 0.0);
    for (std::string_view form : formsOf(word)) {
      std::size_t holders = 0;
      for (const ToolWords& tool : tools) {
        if (contains(tool.name, form) || contains(tool.description, form)) ++holders;
      }
      if (holders == 0) continue;
      for (std::size_t i = 0; i < tools.size(); ++i) {
        const double weight = contains(tools[i].name, form)          ? 2.0
                              : contains(tools[i].description, form) ? 1.0
                                                                     : 0.0;
        // Taking the maximum keeps a word with several matching forms from counting more than
        // once.
        best[i] = std::max(best[i], weight / static_cast<double>(holders));
      }
    }
    for (std::size_t i = 0; i < scores.size(); ++i) scores[i] += best[i];
  }
  // The first of the best.
  const auto top = std::ranges::max_element(scores);
  if (top == scores.end() || *top <= 0.0) return std::nullopt;
  return static_cast<std::size_t>(top - scores.begin());
}

ValueKind kindOf(const InputProperty& property, const CatalogTool& tool) {
  const std::vector<std::string> words = wordsOf(property.name + " " + property.description);
  // Topic is tested first, so a property named topic_id is a topic and not an identifier.
  if (contains(words, "topic")) return ValueKind::topic;
  if (property.name == "prefix" && contains(wordsOf(tool.description), "topic")) {
    return ValueKind::topic;
  }
  if (property.name == "id" || property.name.ends_with("_id")) return ValueKind::identifier;
  return ValueKind::other;
}

std::optional<std::string> findValue(ValueKind kind, std::span<const std::string_view> texts,
                                     const std::vector<std::string>& context) {
  if (kind == ValueKind::other) return std::nullopt;
  for (std::string_view text : texts) {
    std::optional<std::string> best;
    // Starts below the lowest fit, so a value that shares no word is still taken when nothing
    // better follows.
    int bestFit = -1;
    for (std::string_view token : valueTokens(text)) {
      if (kind == ValueKind::topic ? !isTopic(token) : !isIdentifier(token)) continue;
      const int tokenFit = fit(kind, token, context);
      if (tokenFit > bestFit) {
        best = std::string(token);
        bestFit = tokenFit;
      }
    }
    if (best) return best;
  }
  return std::nullopt;
}

std::string listedAs(const InputProperty& property, ValueKind kind) {
  if (kind == ValueKind::topic) return "topic";
  std::string name = property.name;
  // "order_id" becomes "order"; a bare "id" stays as it is.
  if (name.ends_with("_id")) name.resize(name.size() - 3);
  return singular(name);
}

}  // namespace testkit
