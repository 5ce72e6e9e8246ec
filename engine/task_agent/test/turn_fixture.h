/*
 * Lets a test play a whole turn: build a request, start the runner, poll its events to the end,
 * then inspect what reached the provider and what was logged. The constructor must point the
 * options at the fake provider and the log before it creates the runner from them. Requests are
 * kept by the provider and log records are read from disk on demand, so both are best checked
 * after finish has returned.
 */
#pragma once
// A runner wired to a fake provider on loopback and a log in a temporary folder.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "fake_provider.h"
#include "provider_fixtures.h"
#include "task_agent/task_agent_runner.h"
#include "temp_dir.h"

namespace yarvel::engine::task_agent::testing {

// An event without a type reads as an empty string and so does not end the turn.
inline bool is_terminal(const Json& event) {
  const std::string type = event.value("type", "");
  return type == "done" || type == "error" || type == "stopped";
}

class TurnTest : public ::testing::Test {
 protected:
  TurnTest() {
    // One fake provider serves all the protocols; only the path in the base address differs.
    options.endpoints.openai_base = provider.url("/v1");
    options.endpoints.review_base = provider.url("/v1/review");
    options.endpoints.credit_base = provider.url("/v1/desktop/ai");
    options.endpoints.any_llm_providers = {{provider.url("/api/v1"), "openrouter"}};
    options.endpoints.anthropic_base = provider.url("");
    options.http.backoff_scale = 0.01;
    options.http.read_timeout = std::chrono::seconds(5);
    options.log = std::make_shared<DiagnosticLog>(log_path(), 4194304);
    runner = std::make_unique<TaskAgentRunner>(options);
  }

  std::filesystem::path log_path() const { return dir.path() / "task-events.jsonl"; }

  Json request(const Json& changes = Json::object()) const {
    Json r = {{"prompt", "Where is the robot?"},
              {"instructions", "You drive a robot simulation."},
              {"model", "gpt-test"},
              {"provider", "openai"},
              {"api_key", "sk-test0123456789abcdef"},
              {"base_url", options.endpoints.openai_base},
              {"conversation", "conv-1"},
              {"tools", Json::array({{{"name", "look"},
                                      {"description", "Look through a camera."},
                                      {"schema",
                                       {{"type", "object"},
                                        {"properties", {{"camera", {{"type", "string"}}}}}}}}})},
              {"images", Json::array()},
              {"diagnostic_task", "TASK-1"}};
    // A null in `changes` removes the field and any other value replaces it whole, without
    // merging. For example, {"api_key": null, "model": "m"} drops the key and swaps the model.
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      if (it->is_null())
        r.erase(it.key());
      else
        r[it.key()] = *it;
    }
    return r;
  }

  // Polls until an event satisfies `until` (or 10 s pass) and returns all events seen.
  std::vector<Json> poll_until(const std::function<bool(const Json&)>& until) {
    std::vector<Json> events;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& event : runner->poll()) {
        events.push_back(event);
        // Returns at the first match, so later events from the same poll are not in the result.
        if (until(event)) return events;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Marks the test as failed but still returns the events seen, so callers must cope with a list
    // that lacks the match.
    ADD_FAILURE() << "no matching event within 10 s";
    return events;
  }
  std::vector<Json> finish() { return poll_until(is_terminal); }
  std::vector<Json> run_turn(const Json& r) {
    runner->start(r);
    return finish();
  }

  // Parses the log afresh on each call; a missing log gives no records, and a line that is not
  // JSON throws.
  std::vector<Json> records() const {
    std::vector<Json> out;
    for (const auto& line : read_lines(log_path())) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<Json> records_named(const std::string& event) const {
    std::vector<Json> out;
    for (auto& r : records())
      if (r["event"] == event) out.push_back(r);
    return out;
  }
  // Counts requests from 0 in the provider's list; an index past the end throws.
  Json body(std::size_t index) const { return Json::parse(provider.requests().at(index).body); }

  // Members are destroyed in reverse order, so the runner goes before the provider it talks to,
  // and the folder holding the log goes last.
  TempDir dir;
  FakeProvider provider;
  RunnerOptions options;
  std::unique_ptr<TaskAgentRunner> runner;
};

}  // namespace yarvel::engine::task_agent::testing
