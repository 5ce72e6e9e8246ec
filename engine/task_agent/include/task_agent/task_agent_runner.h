#pragma once
// The runner behind the module functions start, poll, reply, stop and runtime_diagnostic.
// All calls come from one thread (the engine thread); none waits for the turn.

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "task_agent/turn.h"

namespace yarvel::engine::task_agent {

using Json = nlohmann::ordered_json;

struct RunnerOptions {
  Endpoints endpoints = Endpoints::module_constants();
  HttpPolicy http;
  std::shared_ptr<const DiagnosticLog> log = DiagnosticLog::module_log();
};

class TaskAgentRunner {
 public:
  explicit TaskAgentRunner(RunnerOptions options = {});
  // The runner of this process, made on first use.
  static TaskAgentRunner& module_runner();

  // Begins a turn on a thread of its own. Fails with TaskAgentError while the previous turn's
  // ending event has not been polled, with WrongType when `request` is no object.
  void start(const Json& request);
  // The waiting events, up to and including a turn's ending event.
  std::vector<Json> poll();
  // Answers the waiting tool call; a reply that answers none is dropped.
  void reply(const Json& message);
  // Asks the running turn to stop; it then ends with "stopped" unless it ends otherwise first.
  void stop();
  // Records an outcome the application reports for a turn; WrongType when `message` is no
  // object.
  void runtime_diagnostic(const Json& message);

  const ConversationStore& store() const { return *store_; }

 private:
  RunnerOptions options_;
  std::shared_ptr<ConversationStore> store_;
  std::shared_ptr<Turn> turn_;  // _turn
};

}  // namespace yarvel::engine::task_agent
