/*
 * Translates a model call into a request to v1/messages and the reply back into the item form the
 * agent loop keeps. Outgoing items are regrouped into messages of alternating roles, with function
 * calls and their results as content blocks. Incoming events fill blocks keyed by index, and a
 * reply that comes whole fills the same map, so both paths end in output_of. The collected state
 * lives in get_response's locals and ends with the call.
 */
#include "task_agent/anthropic_model.h"

#include <algorithm>
#include <map>

#include "common/json_helpers.h"
#include "task_agent/chat_completions_model.h"
#include "task_agent/errors.h"
#include "task_agent/sse_parser.h"

namespace yarvel::engine::task_agent {
namespace {

// A data URL is taken apart because the interface wants its media type and payload as separate
// fields; other addresses pass through as a url source.
Json image_block(const std::string& url) {
  static constexpr std::string_view kDataScheme = "data:";
  if (url.compare(0, kDataScheme.size(), kDataScheme) == 0) {
    const auto comma = url.find(',');
    const auto semicolon = url.find(';');
    // For "data:image/png;base64,AAAA" the semicolon is at 14 and the comma at 21, so 14 - 5 = 9
    // characters give "image/png", and the data is "AAAA". A missing separator is npos, the
    // largest value, so min picks the other one.
    const std::string media =
        url.substr(kDataScheme.size(), std::min(comma, semicolon) - kDataScheme.size());
    return {{"type", "image"},
            {"source",
             {{"type", "base64"},
              {"media_type", media},
              {"data", comma == std::string::npos ? "" : url.substr(comma + 1)}}}};
  }
  return {{"type", "image"}, {"source", {{"type", "url"}, {"url", url}}}};
}

Json blocks(const std::vector<ContentPart>& parts) {
  Json out = Json::array();
  for (const auto& part : parts) {
    if (part.kind == ContentPart::Kind::text)
      out.push_back({{"type", "text"}, {"text", part.value}});
    else
      out.push_back(image_block(part.value));
  }
  return out;
}

// Appends content blocks to the last message when it has the same role; the interface wants
// the roles to alternate.
void append_blocks(Json& messages, const std::string& role, const Json& content) {
  // Returning early keeps a message with an empty content array from being created.
  if (content.empty()) return;
  if (messages.empty() || messages.back()["role"] != role)
    messages.push_back({{"role", role}, {"content", Json::array()}});
  for (const auto& block : content) messages.back()["content"].push_back(block);
}

// Example: assistant text, calls A and B, then outputs A and B become two messages: an assistant
// one with a text and two tool_use blocks, and a user one with two tool_result blocks. Keeping
// both results in one message matters, since the interface expects them together right after the
// calls.
Json anthropic_messages(const std::vector<Json>& input) {
  Json messages = Json::array();
  for (const auto& item : input) {
    if (!item.is_object()) continue;
    const std::string type = item.value("type", "message");
    if (type == "function_call") {
      Json arguments = Json::object();
      try {
        // Items hold arguments as JSON text, while this interface takes the parsed value. Text
        // that does not parse, the empty string included, leaves the empty object in place.
        arguments = Json::parse(item.value("arguments", "{}"));
      } catch (const Json::parse_error&) {
      }
      append_blocks(messages, "assistant",
                    Json::array({{{"type", "tool_use"},
                                  {"id", item.value("call_id", "")},
                                  {"name", item.value("name", "")},
                                  {"input", arguments}}}));
    } else if (type == "function_call_output") {
      append_blocks(
          messages, "user",
          Json::array({{{"type", "tool_result"},
                        {"tool_use_id", item.value("call_id", "")},
                        {"content", blocks(content_parts(item.value("output", Json())))}}}));
    } else if (type == "message") {
      // Only two roles exist here, so system or developer items in the input are sent as user
      // messages; the call's own instructions travel in the body's "system" field.
      const std::string role = item.value("role", "user") == "assistant" ? "assistant" : "user";
      append_blocks(messages, role, blocks(content_parts(item.value("content", Json()))));
    }
  }
  return messages;
}

// One content block being assembled; input_json holds a function's arguments as raw text until the
// block is complete.
struct Block {
  std::string type, text, id, name, input_json;
};

// Joins the text of all text blocks into a single message placed before the function calls,
// whatever their order in the reply. The map iterates by index, so text pieces and calls each keep
// their relative order. Blocks of other types are left out.
ModelResponse output_of(const std::map<long, Block>& content, const std::string& id) {
  ModelResponse out;
  out.response_id = id;
  std::string text;
  for (const auto& [index, block] : content)
    if (block.type == "text") text += block.text;
  if (!text.empty())
    out.output.push_back({{"type", "message"},
                          {"role", "assistant"},
                          {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}});
  // A function called without arguments may stream no input at all; "{}" keeps the item's
  // arguments parseable.
  for (const auto& [index, block] : content)
    if (block.type == "tool_use")
      out.output.push_back({{"type", "function_call"},
                            {"call_id", block.id},
                            {"name", block.name},
                            {"arguments", block.input_json.empty() ? "{}" : block.input_json}});
  return out;
}

[[noreturn]] void throw_stream_error(const Json& data) {
  const Json& error = data.value("error", Json::object());
  throw ProviderApiError(error.is_object() && error.contains("message")
                             ? common::text_or_empty(error, "message")
                             : "the provider reported an error");
}

}  // namespace

Json AnthropicModel::request_body(const ModelCall& call) const {
  Json body = {{"model", model_}, {"max_tokens", kMaxTokens}};
  if (!call.instructions.empty()) body["system"] = call.instructions;
  body["messages"] = anthropic_messages(call.input);
  if (!call.functions.empty()) {
    Json tools = Json::array();
    for (const auto& f : call.functions)
      tools.push_back(
          {{"name", f.name}, {"description", f.description}, {"input_schema", f.schema}});
    body["tools"] = tools;
  }
  body["stream"] = call.stream;
  return body;
}

ModelResponse AnthropicModel::get_response(const ModelCall& call, const TextDeltaSink& on_delta) {
  // Checked before the request is built, so a call with hosted tools fails without any traffic.
  refuse_hosted_tools(call);
  HttpRequest request = json_request("v1/messages", call, request_body(call));
  request.headers.set("x-api-key", api_key_);
  request.headers.set("anthropic-version", "2023-06-01");

  // Keyed by the provider's block index, so each delta finds its own block.
  std::map<long, Block> content;
  std::string id;
  SseParser parser([&](const SseEvent& event) {
    const Json data = parse_provider_json(event.data);
    if (!data.is_object()) throw MalformedResponseError("an event is not a JSON object");
    // The type inside the data wins; the SSE event name stands in only when the data has none.
    const std::string type = data.value("type", event.event);
    if (type == "message_start") {
      id = common::text_or_empty(data.value("message", Json::object()), "id");
    } else if (type == "content_block_start") {
      const Json& block = data.value("content_block", Json::object());
      // The start event's "input" is not read, because the arguments arrive afterwards as
      // input_json_delta pieces; taking both would put two JSON values into one string.
      auto& b = content[data.value("index", 0L)];
      b.type = common::text_or_empty(block, "type");
      b.id = common::text_or_empty(block, "id");
      b.name = common::text_or_empty(block, "name");
      b.text = common::text_or_empty(block, "text");
    } else if (type == "content_block_delta") {
      const Json& delta = data.value("delta", Json::object());
      auto& b = content[data.value("index", 0L)];
      const std::string kind = common::text_or_empty(delta, "type");
      if (kind == "text_delta") {
        const std::string piece = common::text_or_empty(delta, "text");
        b.text += piece;
        if (on_delta && !piece.empty()) on_delta(piece);
      } else if (kind == "input_json_delta") {
        // A piece such as {"a": is not valid JSON alone, so pieces are only joined here and left
        // unparsed.
        b.input_json += common::text_or_empty(delta, "partial_json");
      }
    } else if (type == "error") {
      throw_stream_error(data);
    }
  });
  const HttpResponse response =
      client_->send(request, [&](std::string_view piece) { parser.feed(piece); });
  if (response.streamed) {
    // Must come before output_of, since it dispatches a last event that had no closing blank line.
    parser.finish();
    return output_of(content, id);
  }
  // The reply came whole, so on_delta is not called on this path and the text reaches the caller
  // only through the result.
  const Json body = parse_provider_json(response.body);
  if (!body.is_object() || !body.contains("content") || !body["content"].is_array())
    throw MalformedResponseError("the message has no content");
  // Array positions serve as block indexes, which keeps the reply's order in the map.
  long index = 0;
  for (const auto& block : body["content"]) {
    auto& b = content[index++];
    b.type = common::text_or_empty(block, "type");
    b.text = common::text_or_empty(block, "text");
    b.id = common::text_or_empty(block, "id");
    b.name = common::text_or_empty(block, "name");
    // Written back to text so that arguments look the same to the caller as on the streamed path.
    if (block.contains("input")) b.input_json = block["input"].dump();
  }
  return output_of(content, common::text_or_empty(body, "id"));
}

}  // namespace yarvel::engine::task_agent
