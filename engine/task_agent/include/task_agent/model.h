#pragma once
// The model side of the agent loop: one request to a provider with the conversation so far,
// answered by output items. Items use one format on every route (that of OpenAI's Responses
// interface); each provider protocol converts them on the wire.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace yarvel::engine::task_agent {

using Json = nlohmann::ordered_json;

struct FunctionToolSpec {
  std::string name;
  std::string description;
  Json schema;
};

struct ModelSettings {
  bool store = false;
  std::optional<std::vector<std::string>> response_include;
  std::optional<std::string> tool_choice;
};

struct ModelCall {
  std::string instructions;
  std::vector<Json> input;
  std::vector<FunctionToolSpec> functions;
  std::vector<Json> hosted_tools;  // provider tool specs, passed through
  ModelSettings settings;
  std::string previous_response_id;  // empty: none
  bool stream = false;
};

struct ModelResponse {
  std::vector<Json> output;
  std::string response_id;
};

using TextDeltaSink = std::function<void(const std::string&)>;

class Model {
 public:
  virtual ~Model() = default;
  // One model request. Streamed calls hand each text piece to `on_delta` as it arrives.
  virtual ModelResponse get_response(const ModelCall& call, const TextDeltaSink& on_delta) = 0;
};

// One part of a message's or a tool output's content.
struct ContentPart {
  enum class Kind { text, image } kind;
  std::string value;  // the text, or the image URL
};

// The parts of a content value: a text, or a list of text and image parts of any route's form.
std::vector<ContentPart> content_parts(const Json& content);
// The concatenated text of the assistant messages among `output`.
std::string output_text(const std::vector<Json>& output);
// `base` and `path` joined by exactly one slash.
std::string join_url(const std::string& base, const std::string& path);
// Parses a provider body; a body that is not JSON fails with MalformedResponseError.
Json parse_provider_json(const std::string& text);

}  // namespace yarvel::engine::task_agent
