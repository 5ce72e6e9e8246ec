/*
 * Translates a model call into a chat/completions request and the reply back into the item form
 * the agent loop keeps. Outgoing items become chat messages, with function calls attached to
 * assistant messages and tool images moved into user messages. Streamed chunks and a whole body
 * write to the same text, id and call map inside get_response, and output_of turns these into
 * items. The check for hosted tools is shared with the Anthropic model.
 */
#include "task_agent/chat_completions_model.h"

#include <map>

#include "common/json_helpers.h"
#include "task_agent/errors.h"
#include "task_agent/sse_parser.h"

namespace yarvel::engine::task_agent {
namespace {

Json chat_parts(const std::vector<ContentPart>& parts) {
  Json out = Json::array();
  for (const auto& part : parts) {
    if (part.kind == ContentPart::Kind::text)
      out.push_back({{"type", "text"}, {"text", part.value}});
    else
      out.push_back(
          {{"type", "image_url"}, {"image_url", {{"url", part.value}, {"detail", "auto"}}}});
  }
  return out;
}

// Pieces are joined without a separator, and images are dropped; callers that need the images must
// collect them separately.
std::string joined_text(const std::vector<ContentPart>& parts) {
  std::string text;
  for (const auto& part : parts)
    if (part.kind == ContentPart::Kind::text) text += part.value;
  return text;
}

// Items of the conversation as chat messages. Tool messages carry text only, so the images of
// tool outputs follow them in one user message.
Json chat_messages(const ModelCall& call) {
  Json messages = Json::array();
  if (!call.instructions.empty())
    messages.push_back({{"role", "system"}, {"content", call.instructions}});
  std::vector<ContentPart> tool_images;
  // Images wait until a run of tool outputs ends, because the interface wants the tool messages to
  // follow the assistant's calls without a break. Example: output A with an image, output B, then
  // a user message become tool A, tool B, user with the image, user message.
  auto flush_images = [&] {
    if (tool_images.empty()) return;
    messages.push_back({{"role", "user"}, {"content", chat_parts(tool_images)}});
    tool_images.clear();
  };
  for (const auto& item : call.input) {
    if (!item.is_object()) continue;
    const std::string type = item.value("type", "message");
    if (type == "function_call_output") {
      const auto parts = content_parts(item.value("output", Json()));
      messages.push_back({{"role", "tool"},
                          {"tool_call_id", item.value("call_id", "")},
                          {"content", joined_text(parts)}});
      for (const auto& part : parts)
        if (part.kind == ContentPart::Kind::image) tool_images.push_back(part);
      // Skips the flush below, so images from several outputs in a row gather into one message.
      continue;
    }
    flush_images();
    if (type == "function_call") {
      Json tool_call = {
          {"id", item.value("call_id", "")},
          {"type", "function"},
          {"function",
           {{"name", item.value("name", "")}, {"arguments", item.value("arguments", "{}")}}}};
      // Calls join the assistant message just before them, so text and parallel calls from one
      // response go back as one message. Without such a message, one with null content is made to
      // hold them.
      if (messages.empty() || messages.back()["role"] != "assistant")
        messages.push_back({{"role", "assistant"}, {"content", nullptr}});
      // The first push finds no "tool_calls" key; operator[] creates it as null and push_back
      // turns that into an array.
      messages.back()["tool_calls"].push_back(tool_call);
    } else if (type == "message") {
      const std::string role = item.value("role", "user");
      const auto parts = content_parts(item.value("content", Json()));
      // Assistant content is always sent as a string. For other roles a string passes unchanged,
      // and anything else becomes an array of parts.
      if (role == "assistant")
        messages.push_back({{"role", "assistant"}, {"content", joined_text(parts)}});
      else if (item.contains("content") && item.at("content").is_string())
        messages.push_back({{"role", role}, {"content", item.at("content")}});
      else
        messages.push_back({{"role", role}, {"content", chat_parts(parts)}});
    }
  }
  // Tool outputs are usually the last items before the next model call, so their images would be
  // lost without this final flush.
  flush_images();
  return messages;
}

// One function call, put together from fragments that share an index.
struct ToolCallAccumulator {
  std::string id, name, arguments;
};

// The text message comes first and is left out when empty; the calls follow in index order. A
// reply with neither gives an empty output, which the agent loop takes as the end of the run.
ModelResponse output_of(const std::string& text, const std::map<long, ToolCallAccumulator>& calls,
                        const std::string& id) {
  ModelResponse out;
  out.response_id = id;
  if (!text.empty())
    out.output.push_back({{"type", "message"},
                          {"role", "assistant"},
                          {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}});
  for (const auto& [index, call] : calls)
    out.output.push_back({{"type", "function_call"},
                          {"call_id", call.id},
                          {"name", call.name},
                          {"arguments", call.arguments}});
  return out;
}

void throw_if_error(const Json& chunk) {
  if (chunk.is_object() && chunk.contains("error")) {
    const Json& error = chunk["error"];
    throw ProviderApiError(error.is_object() && error["message"].is_string()
                               ? error["message"].get<std::string>()
                               : "the provider reported an error");
  }
}

}  // namespace

// Throws before any request is made, since neither caller has a way to pass hosted tools on.
void refuse_hosted_tools(const ModelCall& call) {
  if (!call.hosted_tools.empty())
    throw TaskAgentError("Hosted tools are not supported with the ChatCompletions API.");
}

Json ChatCompletionsModel::request_body(const ModelCall& call) const {
  Json body = {{"model", model_}, {"messages", chat_messages(call)}};
  if (!call.functions.empty()) {
    Json tools = Json::array();
    for (const auto& f : call.functions)
      tools.push_back(
          {{"type", "function"},
           {"function",
            {{"name", f.name}, {"description", f.description}, {"parameters", f.schema}}}});
    body["tools"] = tools;
  }
  body["stream"] = call.stream;
  // The interface accepts stream_options only on streamed requests. With include_usage the closing
  // chunk has an empty "choices" array, which the chunk loop simply passes over.
  if (call.stream) body["stream_options"] = {{"include_usage", true}};
  return body;
}

ModelResponse ChatCompletionsModel::get_response(const ModelCall& call,
                                                 const TextDeltaSink& on_delta) {
  refuse_hosted_tools(call);
  HttpRequest request = json_request("chat/completions", call, request_body(call));
  request.headers.set("Authorization", "Bearer " + api_key_);

  std::string text, id;
  std::map<long, ToolCallAccumulator> calls;
  // Reads a reply that came whole; nothing is passed to on_delta here.
  auto take_message = [&](const Json& body) {
    // Comes before the check for choices, so an error body is reported with the provider's own
    // message and not as a completion without choices.
    throw_if_error(body);
    if (!body.is_object() || !body.contains("choices") || !body["choices"].is_array())
      throw MalformedResponseError("the completion has no choices");
    id = common::text_or_empty(body, "id");
    // An empty array is accepted: the id is kept, while text and calls stay empty.
    if (body["choices"].empty()) return;
    const Json& message = body["choices"][0].value("message", Json::object());
    text = common::text_or_empty(message, "content");
    long index = 0;
    // A "tool_calls" of null is harmless here, since iterating a null JSON value yields nothing.
    for (const auto& tc : message.value("tool_calls", Json::array())) {
      const Json& fn = tc.value("function", Json::object());
      calls[index++] = {common::text_or_empty(tc, "id"), common::text_or_empty(fn, "name"),
                        common::text_or_empty(fn, "arguments")};
    }
  };

  SseParser parser([&](const SseEvent& event) {
    // The end marker is not JSON, so it has to be caught before parsing.
    if (event.data == "[DONE]") return;
    const Json chunk = parse_provider_json(event.data);
    throw_if_error(chunk);
    if (!chunk.is_object()) throw MalformedResponseError("a chunk is not a JSON object");
    // Chunks repeat the completion's id; the first one that is not empty is kept.
    if (id.empty()) id = common::text_or_empty(chunk, "id");
    for (const auto& choice : chunk.value("choices", Json::array())) {
      const Json& delta = choice.value("delta", Json::object());
      if (const std::string piece = common::text_or_empty(delta, "content"); !piece.empty()) {
        text += piece;
        if (on_delta) on_delta(piece);
      }
      for (const auto& tc : delta.value("tool_calls", Json::array())) {
        // The index ties fragments together: the id and name usually come in the first, and the
        // arguments are spread over several. For example {"a" and then :1} under index 0 give
        // {"a":1}. Absent fields add an empty string.
        auto& acc = calls[tc.value("index", 0L)];
        acc.id += common::text_or_empty(tc, "id");
        const Json& fn = tc.value("function", Json::object());
        acc.name += common::text_or_empty(fn, "name");
        acc.arguments += common::text_or_empty(fn, "arguments");
      }
    }
  });
  const HttpResponse response =
      client_->send(request, [&](std::string_view piece) { parser.feed(piece); });
  // The response decides which path is taken, not call.stream, so a server that answers a
  // streaming request whole is still understood.
  if (response.streamed)
    parser.finish();
  else
    take_message(parse_provider_json(response.body));
  return output_of(text, calls, id);
}

}  // namespace yarvel::engine::task_agent
