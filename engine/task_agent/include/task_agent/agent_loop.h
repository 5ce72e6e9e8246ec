#pragma once
// The agent loop: model call, then the function tools the model called, one at a time, until
// the model answers without tool calls or the turn budget is spent.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "task_agent/model.h"

namespace yarvel::engine::task_agent {

class Session;
class EventLoop;

inline constexpr const char* kAgentName = "Yarvel Task Agent";

struct AgentSpec {
  std::string instructions;
  std::vector<FunctionToolSpec> functions;
  std::vector<Json> hosted_tools;
  ModelSettings settings;
};

struct ToolOutput {
  std::string text;
  std::optional<std::string> image;  // an image URL given to the model after the text
};

// Runs one function tool: (call id, tool name, the arguments as the model wrote them).
using ToolInvoker =
    std::function<ToolOutput(const std::string&, const std::string&, const std::string&)>;

struct RunOptions {
  Session* session = nullptr;  // read before and appended to during the run
  long max_turns = 64;
  bool stream = false;
  // Set on the review connection: the provider keeps the conversation, and each model call
  // chains onto the previous response (the first onto this id, when not empty).
  std::optional<std::string> previous_response_id;
};

struct RunResult {
  std::string final_output;
  std::string last_response_id;
};

RunResult run_agent_loop(Model& model, const AgentSpec& agent, const std::vector<Json>& input,
                         const RunOptions& options, const ToolInvoker& invoke,
                         const TextDeltaSink& on_delta, EventLoop& loop);

// The function_call_output item that gives `output` to the model.
Json tool_output_item(const std::string& call_id, const ToolOutput& output);

}  // namespace yarvel::engine::task_agent
