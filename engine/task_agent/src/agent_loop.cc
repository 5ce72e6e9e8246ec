/*
 * Drives a model through repeated calls until a response asks for no function. Each pass sends the
 * pending conversation, stores the model's output, runs the requested functions one by one and
 * stores their results for the next pass. RunItems decides what is sent: the whole history, or
 * only unseen items when the provider continues from an earlier response id. The session, when
 * there is one, receives the same items as they arise.
 */
#include "task_agent/agent_loop.h"

#include <algorithm>

#include "task_agent/conversation_store.h"
#include "task_agent/errors.h"
#include "task_agent/event_loop.h"

namespace yarvel::engine::task_agent {
namespace {

// Keeps the conversation so far: what the next model call sends, and the session's copy.
class RunItems {
 public:
  // Saved items are loaded into the history before new input is added. They never enter unsent_,
  // so a chained provider is not sent them again.
  RunItems(Session* session, bool chained) : session_(session), chained_(chained) {
    if (session_) history_ = session_->get_items();
  }
  void add(const std::vector<Json>& items) {
    add_model_output(items);
    unsent_.insert(unsent_.end(), items.begin(), items.end());
  }
  // The model's own output: a chained provider already holds it.
  void add_model_output(const std::vector<Json>& items) {
    history_.insert(history_.end(), items.begin(), items.end());
    if (session_) session_->add_items(items);
  }
  // On a chained connection only what the provider has not seen yet.
  std::vector<Json> take_input() {
    // Example: input u, then a call c with result o. The second request carries u, c, o unchained,
    // but only o when chained.
    std::vector<Json> input = chained_ ? unsent_ : history_;
    unsent_.clear();
    return input;
  }

 private:
  // Borrowed and may be null; it must outlive the run.
  Session* session_;
  bool chained_;
  std::vector<Json> history_, unsent_;
};

bool is_function_call(const Json& item) {
  return item.is_object() && item.value("type", "") == "function_call";
}

}  // namespace

// The output stays a plain string without an image; with one it becomes a two-part array, text
// first.
Json tool_output_item(const std::string& call_id, const ToolOutput& output) {
  Json value = output.text;
  if (output.image)
    value = Json::array({{{"type", "input_text"}, {"text", output.text}},
                         {{"type", "input_image"}, {"image_url", *output.image}}});
  return {{"type", "function_call_output"}, {"call_id", call_id}, {"output", value}};
}

RunResult run_agent_loop(Model& model, const AgentSpec& agent, const std::vector<Json>& input,
                         const RunOptions& options, const ToolInvoker& invoke,
                         const TextDeltaSink& on_delta, EventLoop& loop) {
  const bool chained = options.previous_response_id.has_value();
  RunItems items(options.session, chained);
  items.add(input);
  RunResult result;
  std::string previous = options.previous_response_id.value_or("");

  for (long turn = 1;; ++turn) {
    // With max_turns 3, three model calls are made. If the third still asks for functions, they
    // run, and the throw comes before a fourth request.
    if (turn > options.max_turns) throw MaxTurnsExceeded(options.max_turns);
    loop.run_pending();
    ModelCall call{agent.instructions, items.take_input(), agent.functions,
                   agent.hosted_tools, agent.settings,     chained ? previous : std::string(),
                   options.stream};
    ModelResponse response = model.get_response(call, options.stream ? on_delta : TextDeltaSink());
    // Stored without marking it unsent; add() here would send a chained provider its own output
    // back.
    items.add_model_output(response.output);
    result.last_response_id = response.response_id;
    previous = response.response_id;

    std::vector<Json> calls;
    std::copy_if(response.output.begin(), response.output.end(), std::back_inserter(calls),
                 is_function_call);
    if (calls.empty()) {
      result.final_output = output_text(response.output);
      return result;
    }
    // Calls run in the order given, so those before an unknown name have already taken effect when
    // the error is thrown.
    for (const auto& c : calls) {
      const std::string name = c.value("name", "");
      const bool known = std::any_of(agent.functions.begin(), agent.functions.end(),
                                     [&](const FunctionToolSpec& f) { return f.name == name; });
      if (!known) throw ModelBehaviorError("Tool " + name + " not found in agent " + kAgentName);
      const std::string call_id = c.value("call_id", "");
      const ToolOutput output = invoke(call_id, name, c.value("arguments", ""));
      items.add({tool_output_item(call_id, output)});
    }
  }
}

}  // namespace yarvel::engine::task_agent
