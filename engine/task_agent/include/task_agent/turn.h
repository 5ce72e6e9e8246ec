#pragma once
// One agent turn, from the runner's `start` to the one event that ends it. The engine thread reaches the
// turn only through its event queue (`next_event`), its stop flag (`cancel`) and callbacks
// posted onto its event loop (`deliver`, `cancel`); everything else runs on the turn's thread.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "task_agent/agent_loop.h"
#include "task_agent/constants.h"
#include "task_agent/event_loop.h"
#include "task_agent/http_client.h"
#include "task_agent/task_diagnostics.h"

namespace yarvel::engine::task_agent {

using Json = nlohmann::ordered_json;
class ConversationStore;
class Session;

inline constexpr std::size_t kCompactChars = 8192;
inline constexpr const char* kFallbackAnswer =
    "The turn ended without a final answer. Inspect the current scene before continuing.";

// What a turn needs of the module: provider addresses, client policy, the log and the stores.
struct TurnContext {
  Endpoints endpoints;
  HttpPolicy http;
  std::shared_ptr<const DiagnosticLog> log;
  std::shared_ptr<ConversationStore> store;
};

class Turn {
 public:
  Turn(Json request, TurnContext context);

  // The body of the turn's thread; every outcome leaves as an event.
  void work();
  // The next waiting event, without waiting. Safe from any thread.
  std::optional<Json> next_event();
  // Asks the turn to stop. Safe from any thread.
  void cancel();
  // Hands the application's tool result to the waiting call (on the turn's loop).
  void deliver(Json payload);

  // {"role": "user", "content": prompt} and {"role": "assistant", "content": output}, each
  // cut to its first 8192 characters.
  std::vector<Json> compact_turn(const std::string& output) const;

 private:
  struct PendingResult {
    bool done = false;
    Json payload;
  };
  struct PendingCall {
    std::string id;
    std::shared_ptr<PendingResult> result;
  };

  void emit(Json event);
  void call_on_loop(std::function<void()> callback);
  void accept_result(const Json& payload);
  std::string run();
  std::string run_agent();
  FunctionToolSpec tool(const Json& definition) const;
  ToolOutput invoke(const std::string& call_id, const std::string& name,
                    const std::string& raw_arguments);
  std::string error_text(const std::exception& error, std::exception_ptr failure) const;

  Json request_;
  TaskDiagnostics diagnostics_;
  TurnContext context_;
  std::mutex events_mutex_;
  std::deque<Json> events_;
  EventLoop loop_;
  std::atomic<bool> task_bound_{false};
  std::optional<PendingCall> call_;  // loop thread only
  std::shared_ptr<Session> session_;
  std::vector<Json> previous_;
  std::atomic<bool> stopping_{false};
};

}  // namespace yarvel::engine::task_agent
