/*
 * Runs one turn at a time on a detached thread and lets the owner poll its events, reply to it and
 * stop it. turn_ marks the active turn: poll clears it on reaching a terminal event, and until
 * then start refuses another.
 */
#include "task_agent/task_agent_runner.h"

#include <thread>

#include "task_agent/conversation_store.h"
#include "task_agent/errors.h"

namespace yarvel::engine::task_agent {
namespace {

bool is_terminal(const Json& event) {
  const std::string type = event.value("type", "");
  return type == "done" || type == "error" || type == "stopped";
}

}  // namespace

TaskAgentRunner::TaskAgentRunner(RunnerOptions options)
    : options_(std::move(options)), store_(std::make_shared<ConversationStore>()) {}

TaskAgentRunner& TaskAgentRunner::module_runner() {
  // Never destroyed: a turn's thread may still be finishing when the process exits.
  static TaskAgentRunner* runner = new TaskAgentRunner();
  return *runner;
}

void TaskAgentRunner::start(const Json& request) {
  if (turn_) throw TaskAgentError("The previous Task Agent turn is still closing.");
  if (!request.is_object()) throw WrongType("the start request must be an object");
  auto turn = std::make_shared<Turn>(
      request, TurnContext{options_.endpoints, options_.http, options_.log, store_});
  // The thread's own shared_ptr keeps the turn alive after poll has let go of turn_.
  std::thread([turn] { turn->work(); }).detach();
  turn_ = std::move(turn);
}

std::vector<Json> TaskAgentRunner::poll() {
  std::vector<Json> events;
  if (!turn_) return events;
  while (auto event = turn_->next_event()) {
    events.push_back(std::move(*event));
    if (is_terminal(events.back())) {
      turn_.reset();
      break;
    }
  }
  return events;
}

void TaskAgentRunner::reply(const Json& message) {
  if (turn_) turn_->deliver(message);
}

void TaskAgentRunner::stop() {
  // This only asks the turn to end; turn_ stays set until poll has taken the terminal event.
  if (turn_) turn_->cancel();
}

void TaskAgentRunner::runtime_diagnostic(const Json& message) {
  task_agent::runtime_diagnostic(message, options_.log);
}

}  // namespace yarvel::engine::task_agent
