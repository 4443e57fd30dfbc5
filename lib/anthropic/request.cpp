/*
 * Builds the JSON body of a streaming model request by appending to a string the caller owns. The
 * two encode functions at the end put a writer on that string and pass it down through the
 * message, block and tool helpers. A helper that returns false leaves its objects and arrays open,
 * so the encode functions cut the string back to its old length on failure. Which parts get a
 * cache mark is decided in writeRequest and handed down as a flag or a block's address.
 */
#include "lib/anthropic/request.hpp"

#include "lib/json/json.hpp"

namespace tv::messages {

namespace {

using json::Writer;

// Ends a block, a system block or a tool definition; a cached one is marked
// as the end of a prefix the API keeps.
void endCacheable(Writer& w, bool cached) {
  // Runs while the block's object is still open, since the mark has to be a member of that object;
  // callers therefore write their own members first and leave the closing brace to this function.
  if (cached) {
    w.plainKey("cache_control");
    w.beginObject();
    w.plainKey("type");
    w.string("ephemeral");
    w.endObject();
  }
  w.endObject();
}

void writeTextBlock(Writer& w, std::string_view text, bool cached = false) {
  w.beginObject();
  w.plainKey("type");
  w.string("text");
  w.plainKey("text");
  w.string(text);
  endCacheable(w, cached);
}

bool writeBlock(Writer& w, const ContentBlock& block, bool cached) {
  switch (block.type) {
    case BlockType::text:
      writeTextBlock(w, block.text, cached);
      return true;
    case BlockType::tool_use:
      w.beginObject();
      w.plainKey("type");
      w.string("tool_use");
      w.plainKey("id");
      w.string(block.id);
      w.plainKey("name");
      w.string(block.name);
      w.plainKey("input");
      // The API takes an object only; a tool use whose input came as null
      // (or none) goes out as the empty object it stands for.
      if (block.input && !block.input->isNull()) {
        // Returns with the tool_use object still open; the encode function drops the partial text.
        if (!json::writeValue(w, *block.input)) return false;
      } else {
        w.beginObject();
        w.endObject();
      }
      endCacheable(w, cached);
      return true;
    case BlockType::tool_result:
      w.beginObject();
      w.plainKey("type");
      w.string("tool_result");
      w.plainKey("tool_use_id");
      w.string(block.id);
      w.plainKey("content");
      w.beginArray();
      // The inner text block stays unmarked even when `cached` is set: the mark goes on the
      // enclosing tool_result, which is the content block of the message.
      writeTextBlock(w, block.text);
      w.endArray();
      w.plainKey("is_error");
      w.boolean(block.isError);
      endCacheable(w, cached);
      return true;
  }
  // Reached only when `type` holds a value outside the enumerators, as each case above returns.
  return w.fail("unknown content block type");
}

// `cachedBlock`, when it is one of the message's blocks, ends a prefix the
// API keeps.
bool writeMessage(Writer& w, const Message& message, const ContentBlock* cachedBlock) {
  w.beginObject();
  w.plainKey("role");
  w.string(message.role);
  w.plainKey("content");
  w.beginArray();
  // Iterates by reference because the cached block is recognised by its address; a copy would
  // never match, and the mark would silently vanish. Two blocks with equal content are still told
  // apart.
  for (const ContentBlock& block : message.content) {
    if (!writeBlock(w, block, &block == cachedBlock)) return false;
  }
  w.endArray();
  w.endObject();
  return true;
}

bool writeTool(Writer& w, const Tool& tool, bool cached) {
  w.beginObject();
  w.plainKey("name");
  w.string(tool.name);
  if (!tool.description.empty()) {
    w.plainKey("description");
    w.string(tool.description);
  }
  w.plainKey("input_schema");
  w.beginObject();
  w.plainKey("type");
  w.string("object");
  if (tool.inputSchema.properties) {
    w.plainKey("properties");
    if (!json::writeValue(w, *tool.inputSchema.properties)) return false;
  }
  if (!tool.inputSchema.required.empty()) {
    w.plainKey("required");
    w.beginArray();
    for (const std::string& name : tool.inputSchema.required) w.string(name);
    w.endArray();
  }
  w.endObject();
  endCacheable(w, cached);
  return true;
}

bool writeRequest(Writer& w, const MessageRequest& request) {
  w.beginObject();
  w.plainKey("model");
  w.string(request.model);
  w.plainKey("max_tokens");
  w.integer(request.maxTokens);
  w.plainKey("messages");
  w.beginArray();
  // With caching, the last block of the conversation, the system prompt
  // and the last tool definition each end a prefix the API keeps.
  const ContentBlock* lastBlock = nullptr;
  // Only the very last message is looked at: when its content is empty, no conversation block is
  // marked, even if earlier messages have blocks. The check also keeps back() off empty vectors.
  if (request.promptCaching && !request.messages.empty() &&
      !request.messages.back().content.empty()) {
    lastBlock = &request.messages.back().content.back();
  }
  for (const Message& message : request.messages) {
    if (!writeMessage(w, message, lastBlock)) return false;
  }
  w.endArray();
  if (!request.system.empty()) {
    w.plainKey("system");
    w.beginArray();
    writeTextBlock(w, request.system, request.promptCaching);
    w.endArray();
  }
  if (!request.tools.empty()) {
    w.plainKey("tools");
    w.beginArray();
    for (const Tool& tool : request.tools) {
      // Compared by address, like the cached block, so a tool defined twice with the same content
      // is marked only at its last place.
      if (!writeTool(w, tool, request.promptCaching && &tool == &request.tools.back())) {
        return false;
      }
    }
    w.endArray();
  }
  w.plainKey("stream");
  w.boolean(true);
  w.endObject();
  // The string and number calls above are not checked one by one; a failure the writer recorded in
  // any of them surfaces here.
  return !w.failed();
}

}  // namespace

ContentBlock ContentBlock::textBlock(std::string text) {
  return ContentBlock{.type = BlockType::text, .text = std::move(text)};
}

ContentBlock ContentBlock::toolUse(std::string id, std::string name,
                                   std::optional<json::Value> input) {
  return ContentBlock{.type = BlockType::tool_use,
                      .id = std::move(id),
                      .name = std::move(name),
                      .input = std::move(input)};
}

// Designated initializers must follow the order of the members' declaration, so `text` comes
// before `id` here although the parameters run the other way.
ContentBlock ContentBlock::toolResult(std::string toolUseID, std::string text, bool isError) {
  return ContentBlock{.type = BlockType::tool_result,
                      .text = std::move(text),
                      .id = std::move(toolUseID),
                      .isError = isError};
}

Result<void> encodeStreamingRequest(const MessageRequest& request, std::string& out) {
  // The string may already hold text, so a failure cuts back to this length instead of clearing
  // it.
  const std::size_t mark = out.size();
  Writer writer(out, false);
  if (!writeRequest(writer, request)) {
    out.resize(mark);
    return fail("encode model request: " + writer.message());
  }
  return {};
}

Result<void> encodeMessage(const Message& message, std::string& out) {
  const std::size_t mark = out.size();
  Writer writer(out, false);
  // writeMessage returns true without asking the writer whether it failed, so that is asked here;
  // writeRequest does it for itself.
  if (!writeMessage(writer, message, nullptr) || writer.failed()) {
    out.resize(mark);
    return fail("encode model message: " + writer.message());
  }
  return {};
}

}  // namespace tv::messages
