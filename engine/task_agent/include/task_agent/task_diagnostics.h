#pragma once
// The task diagnostics log: one redacted JSON record per line, rotated by size, and the writer
// each turn owns. Every file operation of every writer in the process runs under one lock.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace yarvel::engine::task_agent {

using Json = nlohmann::ordered_json;
struct HttpRequest;
struct HttpResponse;

// The log file and its rotation (.jsonl.1, .jsonl.2 beside it). Thread-safe.
class DiagnosticLog {
 public:
  explicit DiagnosticLog(std::filesystem::path path, std::uintmax_t max_bytes);
  // DIAGNOSTIC_PATH: the user's log folder (XDG state) joined with
  // "Yarvel/Agent/task-events.jsonl".
  static std::filesystem::path default_path();
  // The log of this process at DIAGNOSTIC_PATH, made on first use.
  static std::shared_ptr<const DiagnosticLog> module_log();

  const std::filesystem::path& path() const { return path_; }
  // Appends one line (with its "\n"); fails with a filesystem or system error.
  void append(const std::string& line) const;

 private:
  std::filesystem::path path_;
  std::uintmax_t max_bytes_;
};

// The writer of one turn (or of one reported outcome). Holds the provider key in memory only,
// to blank it out of logged text; it is never written.
class TaskDiagnostics {
 public:
  // Reads "diagnostic_task" and "api_key"; fails with WrongType when `request` is no object.
  TaskDiagnostics(const Json& request, std::shared_ptr<const DiagnosticLog> log);

  const Json& task() const { return task_; }
  // Writes one record; never fails (a record that cannot be written is dropped).
  void write(const std::string& event, const Json& fields = Json::object()) const;

  // Provider traffic hooks: one record per call, never failing, never changing the exchange.
  void provider_request(const HttpRequest& request) const;
  void provider_response(const HttpResponse& response) const;

 private:
  Json task_;
  std::string secret_;
  std::shared_ptr<const DiagnosticLog> log_;
};

// Writes the "bridge_outcome" the application reports for a turn that failed on its side.
void runtime_diagnostic(const Json& message, std::shared_ptr<const DiagnosticLog> log);

// The number of image parts ("input_image" or "image_url") anywhere inside `value`.
std::size_t image_count(const Json& value);

}  // namespace yarvel::engine::task_agent
