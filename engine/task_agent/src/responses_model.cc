/*
 * Sends one model call as a JSON request and turns the reply into a ModelResponse. request_body
 * builds the payload, and get_response sends it as a single exchange or as an event stream. In the
 * streamed case an SseParser cuts the bytes into events: text deltas go to the caller's sink at
 * once, and the closing event carries the whole response for response_of to read.
 */
#include "task_agent/responses_model.h"

#include "task_agent/errors.h"
#include "task_agent/sse_parser.h"

namespace yarvel::engine::task_agent {
namespace {

// A mode passes as a plain string and a hosted tool becomes an object with only a type. Other
// names are taken as functions, so "lookup" gives {"type":"function","name":"lookup"}.
Json tool_choice_value(const std::string& choice) {
  if (choice == "auto" || choice == "required" || choice == "none") return choice;
  if (choice == "code_interpreter" || choice == "web_search" || choice == "file_search")
    return Json{{"type", choice}};
  return Json{{"type", "function"}, {"name", choice}};
}

// Prefers the error nested in "response", then a top-level "error", and otherwise treats the event
// itself as the error.
std::string error_message(const Json& data) {
  const Json* error = &data;
  if (data.contains("response") && data["response"].is_object() &&
      data["response"].contains("error"))
    error = &data["response"]["error"];
  else if (data.contains("error"))
    error = &data["error"];
  if (error->is_object() && (*error)["message"].is_string())
    return (*error)["message"].get<std::string>();
  return "the provider reported an error";
}

// A missing or mistyped "output" or "id" leaves that field at its default; only a response that is
// not an object is refused.
ModelResponse response_of(const Json& response) {
  if (!response.is_object()) throw MalformedResponseError("the response is not a JSON object");
  ModelResponse out;
  if (response.contains("output") && response["output"].is_array())
    out.output.assign(response["output"].begin(), response["output"].end());
  if (response.contains("id") && response["id"].is_string()) out.response_id = response["id"];
  return out;
}

}  // namespace

Json ResponsesModel::request_body(const ModelCall& call) const {
  Json tools = Json::array();
  for (const auto& f : call.functions)
    tools.push_back({{"type", "function"},
                     {"name", f.name},
                     {"description", f.description},
                     {"parameters", f.schema},
                     {"strict", false}});
  for (const auto& hosted : call.hosted_tools) tools.push_back(hosted);
  Json body = {{"model", model_},
               {"instructions", call.instructions},
               {"input", call.input},
               {"include", call.settings.response_include.value_or(std::vector<std::string>{})},
               {"tools", tools}};
  if (call.settings.tool_choice)
    body["tool_choice"] = tool_choice_value(*call.settings.tool_choice);
  body["store"] = call.settings.store;
  body["stream"] = call.stream;
  if (!call.previous_response_id.empty()) body["previous_response_id"] = call.previous_response_id;
  return body;
}

ModelResponse ResponsesModel::get_response(const ModelCall& call, const TextDeltaSink& on_delta) {
  HttpRequest request = json_request("responses", call, request_body(call));
  request.headers.set("Authorization", "Bearer " + api_key_);

  if (!call.stream) return response_of(parse_provider_json(client_->send(request).body));

  std::optional<Json> final_response;
  // The callback runs inside feed and finish, so what it throws leaves through them.
  SseParser parser([&](const SseEvent& event) {
    const Json data = parse_provider_json(event.data);
    // The payload's own "type" wins over the SSE event name, which serves as the fallback.
    const std::string type = data.is_object() ? data.value("type", event.event) : event.event;
    if (type == "response.output_text.delta") {
      if (on_delta && data.contains("delta") && data["delta"].is_string()) on_delta(data["delta"]);
    } else if (type == "response.completed" || type == "response.incomplete") {
      final_response = data.value("response", Json());
    } else if (type == "response.failed" || type == "error") {
      throw ProviderApiError(error_message(data));
    }
  });
  const HttpResponse response =
      client_->send(request, [&](std::string_view piece) { parser.feed(piece); });
  // A reply can come back unstreamed although a stream was requested; its body is then one whole
  // JSON response.
  if (!response.streamed) return response_of(parse_provider_json(response.body));
  // The closing event may still sit in the parser without its blank line, so finish must run
  // before final_response is tested.
  parser.finish();
  if (!final_response) throw ModelBehaviorError("the stream ended without a completed response");
  return response_of(*final_response);
}

}  // namespace yarvel::engine::task_agent
