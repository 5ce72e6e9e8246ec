/*
 * Writes records about a turn as JSON lines to a log file that rotates by size. TaskDiagnostics
 * stamps a record with time and task, passes it through diagnostic_value together with the
 * request's key, bounds its length and hands it to DiagnosticLog::append. Appending takes one
 * process-wide lock, so turns on different threads don't mix their lines or rotate at the same
 * time.
 */
#include "task_agent/task_diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <system_error>

#include "common/json_helpers.h"
#include "task_agent/constants.h"
#include "task_agent/errors.h"
#include "task_agent/http_client.h"
#include "task_agent/redaction.h"

namespace yarvel::engine::task_agent {
namespace {

namespace fs = std::filesystem;

// A row longer than kMaxLineChars is replaced by a short one that quotes its first kSummaryChars
// characters.
constexpr std::size_t kMaxLineChars = 24000;
constexpr std::size_t kSummaryChars = 22000;

// _diagnostic_lock: serialises folder creation, rotation and appending for the whole process.
// Never destroyed: a turn's thread may still write while the process exits.
std::mutex& diagnostic_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// No indentation keeps a row on one line. Non-ASCII text is escaped, so write can cut the result
// at any byte without splitting a UTF-8 sequence.
std::string encode(const Json& row) { return row.dump(-1, ' ', true); }

// Fills the 16 bytes from two 64-bit words, lowest byte first. The generator is per thread and so
// needs no lock.
std::string random_task_id() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  unsigned char bytes[16];
  for (int i = 0; i < 16; i += 8) {
    const std::uint64_t word = random();
    for (int k = 0; k < 8; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
  }
  bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
  return hex_text(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// With ".1", task-events.jsonl becomes task-events.jsonl.1.
fs::path rotated(const fs::path& path, const char* suffix) {
  fs::path out = path;
  out.replace_extension(std::string(".jsonl") + suffix);
  return out;
}

// Throws on malformed JSON as well as on a non-object; both callers catch it and log a
// "metadata_unavailable" event instead.
Json object_payload(const std::string& body) {
  Json payload = Json::parse(body);
  if (!payload.is_object()) throw WrongType("the body is not a JSON object");
  return payload;
}

}  // namespace

DiagnosticLog::DiagnosticLog(fs::path path, std::uintmax_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {}

fs::path DiagnosticLog::default_path() {
  const char* state = std::getenv("XDG_STATE_HOME");
  fs::path base;
  // An empty XDG_STATE_HOME counts as unset.
  if (state && *state) {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home ? home : "") / ".local" / "state";
  }
  return base / "Yarvel" / "Agent" / "task-events.jsonl";
}

std::shared_ptr<const DiagnosticLog> DiagnosticLog::module_log() {
  static const auto log =
      std::make_shared<const DiagnosticLog>(default_path(), DIAGNOSTIC_MAX_BYTES);
  return log;
}

void DiagnosticLog::append(const std::string& line) const {
  std::lock_guard lock(diagnostic_lock());
  fs::create_directories(path_.parent_path());
  // With an error code, a log that doesn't exist yet skips the rotation instead of throwing.
  std::error_code missing;
  const auto size = fs::file_size(path_, missing);
  // The size is tested before the new line is added, so a file may pass max_bytes_ by one line:
  // with a limit of 100, a 99-byte file still takes a 50-byte line, and the next append rotates
  // it.
  if (!missing && size >= max_bytes_) {
    const fs::path first = rotated(path_, ".1");
    // The older file must move first, because the second rename would otherwise overwrite it. An
    // existing ".2" is replaced, which leaves at most three files.
    if (fs::exists(first)) fs::rename(first, rotated(path_, ".2"));
    fs::rename(path_, first);
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
  const std::string text = line + "\n";
  std::size_t written = 0;
  // write may take only part of the text, so the loop goes on from where it stopped.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the cause is saved first.
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "write");
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close");
}

TaskDiagnostics::TaskDiagnostics(const Json& request, std::shared_ptr<const DiagnosticLog> log)
    : log_(std::move(log)) {
  if (!request.is_object()) throw WrongType("the diagnostics request must be an object");
  auto task = request.find("diagnostic_task");
  // A task given by the request ties records from separate TaskDiagnostics objects together;
  // without one, a random id is made.
  task_ = task != request.end() && common::truthy(*task) ? *task : Json(random_task_id());
  auto key = request.find("api_key");
  if (key != request.end() && key->is_string()) secret_ = key->get<std::string>();
}

void TaskDiagnostics::write(const std::string& event, const Json& fields) const {
  try {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    Json record = {{"at_unix_s", now}, {"task", task_}, {"event", event}};
    // Fields are copied last, so one with the name of a standard member replaces it.
    for (auto it = fields.begin(); it != fields.end(); ++it) record[it.key()] = *it;
    Json row = diagnostic_value(record, secret_);
    std::string encoded = encode(row);
    if (encoded.size() > kMaxLineChars) {
      // Time and task come from the row that diagnostic_value returned, not from the raw record.
      row = Json{{"at_unix_s", row["at_unix_s"]},
                 {"task", row["task"]},
                 {"event", event},
                 {"truncated", true},
                 {"summary", encoded.substr(0, kSummaryChars)}};
      encoded = encode(row);
    }
    log_->append(encoded);
  } catch (...) {
    // A diagnostics record never disturbs the turn; it is dropped.
  }
}

// Records the model, the number of images and the stream flag, but not the prompt or the images
// themselves.
void TaskDiagnostics::provider_request(const HttpRequest& request) const {
  Json fields;
  try {
    const Json payload = object_payload(request.body);
    auto input = payload.find("input");
    auto stream = payload.find("stream");
    fields = {{"requested_model", common::get_or(payload, "model", Json())},
              {"image_count", image_count(input == payload.end() ? Json::array() : *input)},
              {"stream", stream == payload.end() ? Json(false) : *stream}};
  } catch (const std::exception&) {
    return write("provider_request_metadata_unavailable");
  }
  write("provider_request", fields);
}

void TaskDiagnostics::provider_response(const HttpResponse& response) const {
  Json row;
  try {
    row["http_status"] = response.status;
    const std::string type = response.headers.get("content-type").value_or("");
    // A streamed body is not read here, so its record holds just the HTTP status. The substring
    // test also accepts a type with a charset suffix.
    if (!response.streamed && type.find("application/json") != std::string::npos) {
      const Json payload = object_payload(response.read_body());
      row["returned_model"] = common::get_or(payload, "model", Json());
      row["response_id"] = common::get_or(payload, "id", Json());
      row["response_status"] = common::get_or(payload, "status", Json());
      auto error = payload.find("error");
      if (error != payload.end() && error->is_object())
        row["error_code"] = common::get_or(*error, "code", Json());
    }
  } catch (const std::exception&) {
    return write("provider_response_metadata_unavailable");
  }
  write("provider_response", row);
}

void runtime_diagnostic(const Json& message, std::shared_ptr<const DiagnosticLog> log) {
  // The constructor throws for a message that is not an object, so the lookup below can rely on
  // one.
  const TaskDiagnostics diagnostics(message, std::move(log));
  auto outcome = message.find("outcome");
  diagnostics.write("bridge_outcome",
                    {{"outcome", outcome == message.end() ? Json("error") : *outcome}});
}

// Walks the whole value, so images nested in messages or tool outputs count too:
// [{"type":"input_image"},{"content":[{"type":"image_url"}]}] gives 2.
std::size_t image_count(const Json& value) {
  std::size_t count = 0;
  if (value.is_object()) {
    auto type = value.find("type");
    if (type != value.end() && (*type == "input_image" || *type == "image_url")) count = 1;
    for (const auto& member : value) count += image_count(member);
  } else if (value.is_array()) {
    for (const auto& item : value) count += image_count(item);
  }
  return count;
}

}  // namespace yarvel::engine::task_agent
