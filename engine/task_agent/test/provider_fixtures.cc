/*
 * Builds ready-made provider replies in three wire formats: OpenAI Responses, chat completions and
 * Anthropic messages. Each public function takes the text or tool call that the model should
 * appear to give and wraps it in the events a client expects, in order. The small helpers make the
 * parts that repeat, so a stream's opening, deltas and end agree on ids and content. The results
 * are plain FakeReply values, which do nothing until a test pushes them to a FakeProvider.
 */
#include "provider_fixtures.h"

#include <nlohmann/json.hpp>

namespace yarvel::engine::task_agent::testing {
namespace {

using Json = nlohmann::ordered_json;
using Events = std::vector<std::pair<std::string, std::string>>;

std::string text_of(const std::vector<std::string>& pieces) {
  std::string text;
  for (const auto& p : pieces) text += p;
  return text;
}

// The same shell serves the start of a stream, with status in_progress and no output, and its end,
// with the full output. The creation time is fixed, so replies are the same on each run.
Json response(const std::string& id, const std::string& status, const Json& output) {
  return {{"id", id},         {"object", "response"}, {"created_at", 1741476542},
          {"status", status}, {"model", "gpt-test"},  {"output", output}};
}

// The id msg_1 is also the item_id of the text deltas, which ties the pieces to this finished
// message. The explicit Json::array keeps content a list, although it has one entry.
Json message_item(const std::string& text) {
  return {
      {"type", "message"},
      {"id", "msg_1"},
      {"status", "completed"},
      {"role", "assistant"},
      {"content",
       Json::array({{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}})}};
}

// The default nullptr becomes a JSON null, which marks a chunk that is not the last. The closing
// chunk passes an empty delta together with a reason.
std::string chunk(const Json& delta, const Json& finish = nullptr) {
  return Json{
      {"id", "chatcmpl-1"},
      {"object", "chat.completion.chunk"},
      {"created", 1741476542},
      {"model", "test-model"},
      {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}}
      .dump();
}

// The message opens with no content and a null stop reason; both are filled in by later events.
// The output count of 1 is likewise followed by 15 at the end.
std::string anthropic_start() {
  return Json{{"type", "message_start"},
              {"message",
               {{"id", "msg_01"},
                {"type", "message"},
                {"role", "assistant"},
                {"content", Json::array()},
                {"model", "claude-test"},
                {"stop_reason", nullptr},
                {"usage", {{"input_tokens", 25}, {"output_tokens", 1}}}}}}
      .dump();
}

// Closes block 0, the single block these streams open, then gives the stop reason and ends the
// message. The reason must suit the content: "end_turn" after text, "tool_use" after a tool call.
void anthropic_end(Events& events, const std::string& reason) {
  events.push_back({"content_block_stop", R"({"type":"content_block_stop","index":0})"});
  events.push_back(
      {"message_delta", Json{{"type", "message_delta"},
                             {"delta", {{"stop_reason", reason}, {"stop_sequence", nullptr}}},
                             {"usage", {{"output_tokens", 15}}}}
                            .dump()});
  events.push_back({"message_stop", R"({"type":"message_stop"})"});
}

}  // namespace

// The pieces "Hel" and "lo" give four events: created, two deltas, and completed with the whole
// text "Hello". With no pieces the stream still completes, with an empty text.
FakeReply responses_text_stream(const std::string& id, const std::vector<std::string>& pieces) {
  Events events = {
      {"response.created",
       Json{{"type", "response.created"}, {"response", response(id, "in_progress", Json::array())}}
           .dump()}};
  for (const auto& piece : pieces)
    events.push_back({"response.output_text.delta", Json{{"type", "response.output_text.delta"},
                                                         {"item_id", "msg_1"},
                                                         {"output_index", 0},
                                                         {"content_index", 0},
                                                         {"delta", piece}}
                                                        .dump()});
  events.push_back(
      {"response.completed",
       Json{{"type", "response.completed"},
            {"response", response(id, "completed", Json::array({message_item(text_of(pieces))}))}}
           .dump()});
  return FakeReply::events(events);
}

FakeReply responses_tool_stream(const std::string& id, const std::string& call_id,
                                const std::string& name, const std::string& arguments) {
  // Used both in the item's own done event and in the completed response, so a client sees the
  // same call whichever it reads. fc_1 names the item; call_id is the caller's value, which a tool
  // result has to refer to.
  const Json item = {{"type", "function_call"}, {"id", "fc_1"},
                     {"call_id", call_id},      {"name", name},
                     {"arguments", arguments},  {"status", "completed"}};
  // All the arguments arrive in one delta, and the done event repeats them in full.
  return FakeReply::events(
      {{"response.created",
        Json{{"type", "response.created"}, {"response", response(id, "in_progress", Json::array())}}
            .dump()},
       {"response.function_call_arguments.delta",
        Json{{"type", "response.function_call_arguments.delta"},
             {"item_id", "fc_1"},
             {"output_index", 0},
             {"delta", arguments}}
            .dump()},
       {"response.output_item.done",
        Json{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}.dump()},
       {"response.completed", Json{{"type", "response.completed"},
                                   {"response", response(id, "completed", Json::array({item}))}}
                                  .dump()}});
}

// The body is the same finished response that ends the text stream, sent as plain JSON for a
// client that did not ask for streaming.
FakeReply responses_text_json(const std::string& id, const std::string& text) {
  return FakeReply::json(200, response(id, "completed", Json::array({message_item(text)})).dump());
}

// Events in this format have no name, so the empty strings make FakeReply write data lines only.
// The first chunk sets the role with empty content.
FakeReply chat_text_stream(const std::vector<std::string>& pieces) {
  Events events = {{"", chunk({{"role", "assistant"}, {"content", ""}})}};
  for (const auto& piece : pieces) events.push_back({"", chunk({{"content", piece}})});
  events.push_back({"", chunk(Json::object(), "stop")});
  // The end marker is not JSON, so a client must test for it before it parses.
  events.push_back({"", "[DONE]"});
  return FakeReply::events(events);
}

// The name and id come once, in the first chunk, with empty arguments. Later chunks carry only
// argument text and are matched to the call by index 0.
FakeReply chat_tool_stream(const std::string& call_id, const std::string& name,
                           const std::string& arguments) {
  // Cutting in half makes the client join the parts: {"a":1} has 7 characters and becomes {"a and
  // ":1}, neither of them valid JSON alone. The cut counts bytes, so keep the middle ASCII; dump()
  // throws on half a UTF-8 character.
  const std::string first = arguments.substr(0, arguments.size() / 2);
  const std::string rest = arguments.substr(arguments.size() / 2);
  auto arguments_delta = [](const std::string& part) {
    return chunk(
        {{"tool_calls", Json::array({{{"index", 0}, {"function", {{"arguments", part}}}}})}});
  };
  return FakeReply::events(
      {{"", chunk({{"role", "assistant"},
                   {"content", nullptr},
                   {"tool_calls",
                    Json::array({{{"index", 0},
                                  {"id", call_id},
                                  {"type", "function"},
                                  {"function", {{"name", name}, {"arguments", ""}}}}})}})},
       {"", arguments_delta(first)},
       {"", arguments_delta(rest)},
       {"", chunk(Json::object(), "tool_calls")},
       {"", "[DONE]"}});
}

// The ping between the block's start and its first delta carries no content, and a client has to
// pass over it without losing its place.
FakeReply anthropic_text_stream(const std::vector<std::string>& pieces) {
  Events events = {
      {"message_start", anthropic_start()},
      {"content_block_start",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
      {"ping", R"({"type": "ping"})"}};
  for (const auto& piece : pieces)
    events.push_back(
        {"content_block_delta", Json{{"type", "content_block_delta"},
                                     {"index", 0},
                                     {"delta", {{"type", "text_delta"}, {"text", piece}}}}
                                    .dump()});
  anthropic_end(events, "end_turn");
  return FakeReply::events(events);
}

FakeReply anthropic_tool_stream(const std::string& call_id, const std::string& name,
                                const std::string& arguments) {
  // The block starts with an empty input object, and the real arguments follow as JSON text inside
  // a string. A client therefore has to collect partial_json and parse it once the block stops.
  Events events = {
      {"message_start", anthropic_start()},
      {"content_block_start",
       Json{{"type", "content_block_start"},
            {"index", 0},
            {"content_block",
             {{"type", "tool_use"}, {"id", call_id}, {"name", name}, {"input", Json::object()}}}}
           .dump()},
      {"content_block_delta",
       Json{{"type", "content_block_delta"},
            {"index", 0},
            {"delta", {{"type", "input_json_delta"}, {"partial_json", arguments}}}}
           .dump()}};
  anthropic_end(events, "tool_use");
  return FakeReply::events(events);
}

}  // namespace yarvel::engine::task_agent::testing
