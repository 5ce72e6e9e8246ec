/*
 * Writes diagnostics through TaskDiagnostics and runtime_diagnostic into a temporary folder, then
 * reads the log back to check what reached the disk. The fixture ties the two ends together: log()
 * opens a DiagnosticLog on one fixed path, and records() parses that same file line by line. The
 * tests cover redaction and key order, the length limit of a record, rotation by file size, a
 * folder that cannot be made, and the summaries of provider traffic. Each test gets its own
 * fixture and folder, so record counts start from zero.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "task_agent/http_client.h"
#include "task_agent/redaction.h"
#include "task_agent/task_diagnostics.h"
#include "temp_dir.h"

namespace yarvel::engine::task_agent {
namespace {

namespace fs = std::filesystem;
using testing::read_lines;
using testing::TempDir;

class DiagnosticsTest : public ::testing::Test {
 protected:
  // The folders above the file are not created here, so a first write that succeeds shows that the
  // log makes them itself.
  fs::path path() const { return dir.path() / "Logs" / "Agent" / "task-events.jsonl"; }
  // Each call gives a new log object on the same file, so records from separate calls add up. The
  // default of 4194304 bytes is 4 MiB, far more than these tests write; the rotation test passes
  // its own small limit.
  std::shared_ptr<DiagnosticLog> log(std::uintmax_t max_bytes = 4194304) const {
    return std::make_shared<DiagnosticLog>(path(), max_bytes);
  }
  // A line that is not valid JSON makes parse throw and fails the test, so calling this also
  // checks that each line is a whole record.
  std::vector<Json> records() const {
    std::vector<Json> out;
    for (const auto& line : read_lines(path())) out.push_back(Json::parse(line));
    return out;
  }
  TempDir dir;
};

TEST_F(DiagnosticsTest, RecordCarriesCommonKeysThenFieldsRedactedAsAscii) {
  // The key given here is the secret to look for later: the same value must vanish from free text
  // and from nested arguments, not just from a field called api_key.
  const TaskDiagnostics diagnostics({{"diagnostic_task", "T-1"}, {"api_key", "hunter2-key"}},
                                    log());
  diagnostics.write("tool_call", {{"name", "caf\u00e9"},
                                  {"note", "key is hunter2-key, see https://x.test/a"},
                                  {"arguments", {{"api_key", "hunter2-key"}, {"prompt", "p"}}}});
  const auto lines = read_lines(path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("name":"caf\u00e9")"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("hunter2"), std::string::npos);
  const Json record = Json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // The order is compared too: the three common keys come first and the caller's fields follow in
  // the order given, which relies on Json keeping insertion order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"at_unix_s", "task", "event", "name", "note", "arguments"}));
  EXPECT_TRUE(record["at_unix_s"].is_number_float());
  EXPECT_EQ(record["task"], "T-1");
  EXPECT_EQ(record["note"], "key is [redacted], see [url omitted]");
  EXPECT_EQ(record["arguments"]["api_key"], "[redacted]");
  // Prompt text is replaced by its length: "p" becomes an object whose chars is 1.
  EXPECT_EQ(record["arguments"]["prompt"]["chars"], 1);
  struct stat info {};
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  // Only the owner may read or write the log. The mask drops the file type bits that st_mode also
  // carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// An empty identifier and a missing one are treated alike: each gets a generated name of 32
// lowercase hex digits, different for each object. A request that is not an object throws from the
// constructor instead of being given a name.
TEST_F(DiagnosticsTest, TaskIdentifierIsFreshWhenNotGiven) {
  const TaskDiagnostics a({{"diagnostic_task", ""}}, log());
  const TaskDiagnostics b(Json::object(), log());
  for (const auto* d : {&a, &b}) {
    ASSERT_TRUE(d->task().is_string());
    const std::string id = d->task();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(a.task(), b.task());
  EXPECT_THROW(TaskDiagnostics(Json::array(), log()), std::exception);
}

TEST_F(DiagnosticsTest, OverlongRecordsBecomeSummaries) {
  const TaskDiagnostics d({{"diagnostic_task", "T"}}, log());
  // 33 texts of 700 characters and one filler sized so that the line is exactly 24000
  // characters; the time stamp's length can vary between writes, so measure and retry.
  Json items = Json::array();
  // Each text takes 703 characters with its quotes and comma, 23199 for all 33, so the filler that
  // brings the line to 24000 stays below 801.
  for (int i = 0; i < 33; ++i) items.push_back(std::string(700, 'b'));
  // Writes one record, returns its line and deletes the file, so the next probe starts from an
  // empty log. With a filler of 0 it measures everything except the filler itself.
  auto line_with_filler = [&](std::size_t filler) {
    Json probe = items;
    probe.push_back(std::string(filler, 'c'));
    d.write("e", {{"note", probe}});
    const std::string line = read_lines(path()).back();
    fs::remove(path());
    return line;
  };
  std::string exact;
  // The inner call measures and the outer one writes. If the base line is 23260 characters, the
  // filler is 740 and the total 24000, unless the time stamp changed length in between; then the
  // loop tries again.
  for (int attempt = 0; attempt < 20 && exact.size() != 24000; ++attempt)
    exact = line_with_filler(24000 - line_with_filler(0).size());
  ASSERT_EQ(exact.size(), 24000u);
  EXPECT_FALSE(Json::parse(exact).contains("truncated"));

  std::string summary_line;
  // One character more must tip the record over. A shorter time stamp can still bring the line
  // back to 24000, so the loop runs until a truncated record appears.
  for (int attempt = 0; attempt < 20; ++attempt) {
    summary_line = line_with_filler(24001 - line_with_filler(0).size());
    if (Json::parse(summary_line).contains("truncated")) break;
  }
  const Json summary = Json::parse(summary_line);
  std::vector<std::string> keys;
  for (auto it = summary.begin(); it != summary.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"at_unix_s", "task", "event", "truncated", "summary"}));
  EXPECT_EQ(summary["event"], "e");
  // The summary is the first 22000 characters of the line that was too long, as text. It is cut in
  // the middle, so it cannot be parsed as JSON again; the check below finds the start of the
  // original record in it.
  EXPECT_EQ(summary["summary"].get<std::string>().size(), 22000u);
  EXPECT_EQ(summary["summary"].get<std::string>().substr(0, 13), "{\"at_unix_s\":");
}

// Size is checked before a write, not after it. A record may therefore carry the file past the
// limit, and the move happens at the next write.
TEST_F(DiagnosticsTest, RotatesAtTheSizeLimitKeepingTwoOldFiles) {
  const auto small = log(200);
  const TaskDiagnostics d({{"diagnostic_task", "T"}}, small);
  const fs::path one = fs::path(path().string() + ".1"), two = fs::path(path().string() + ".2");
  d.write("first");
  // The record is shorter than 199 bytes, so this grows the file with zero bytes after the
  // record's line. It sets the size without writing more records.
  fs::resize_file(path(), 199);  // below the limit: appended to
  d.write("second");
  EXPECT_FALSE(fs::exists(one));
  ASSERT_GE(fs::file_size(path()), 200u);
  d.write("third");  // the file is moved to .1 and the record starts a fresh file
  EXPECT_TRUE(fs::exists(one));
  EXPECT_FALSE(fs::exists(two));
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0]["event"], "third");
  // Pushes the file over 200 again. The next write shifts .1 to .2 and the current file to .1,
  // which leaves "third" in .1 and "fourth" alone in the fresh file.
  fs::resize_file(path(), 300);
  d.write("fourth");
  EXPECT_TRUE(fs::exists(two));
  EXPECT_EQ(records()[0]["event"], "fourth");
  EXPECT_EQ(Json::parse(read_lines(one).at(0).substr(read_lines(one).at(0).find('{')))["event"],
            "third");
}

TEST_F(DiagnosticsTest, UnwritableFolderDropsTheRecordQuietly) {
  fs::create_directories(path().parent_path().parent_path());
  // A regular file now has the name of the log's folder, so the folder cannot be created. This
  // fails even for a root user, whom permission bits would not stop.
  std::ofstream(path().parent_path()) << "a file where the folder should be";
  const TaskDiagnostics d(Json::object(), log());
  EXPECT_NO_THROW(d.write("lost"));
  EXPECT_TRUE(fs::is_regular_file(path().parent_path()));
}

// Without an outcome in the request the record says "error"; a given outcome is passed through.
// Both calls append to one file through separate log objects.
TEST_F(DiagnosticsTest, RuntimeDiagnosticWritesBridgeOutcome) {
  runtime_diagnostic({{"diagnostic_task", "ABC"}}, log());
  runtime_diagnostic({{"diagnostic_task", "ABC"}, {"outcome", "model_idle_timeout"}}, log());
  const auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["event"], "bridge_outcome");
  EXPECT_EQ(rows[0]["task"], "ABC");
  EXPECT_EQ(rows[0]["outcome"], "error");
  EXPECT_EQ(rows[1]["outcome"], "model_idle_timeout");
  EXPECT_THROW(runtime_diagnostic("text", log()), std::exception);
}

TEST_F(DiagnosticsTest, ImageCountFindsImagePartsAtAnyDepth) {
  const Json input = Json::parse(R"([{"role":"user","content":[{"type":"input_text","text":"t"},
      {"type":"input_image","image_url":"u"},{"type":"input_image","image_url":"v"}]}])");
  EXPECT_EQ(image_count(input), 2u);
  EXPECT_EQ(image_count("text"), 0u);
  // The search goes on inside a part already counted: the outer image_url and the input_image
  // nested in it make 2. The first input also shows that a key called image_url does not count,
  // only a type value.
  EXPECT_EQ(image_count(Json::parse(R"({"type":"image_url","x":{"type":"input_image"}})")), 2u);
}

TEST_F(DiagnosticsTest, ProviderTrafficRecords) {
  const TaskDiagnostics d({{"diagnostic_task", "T"}}, log());
  HttpRequest request;
  request.body = R"({"model":"m","input":[{"type":"input_image"}],"stream":true})";
  d.provider_request(request);
  request.body = R"({"model":"m"})";
  d.provider_request(request);
  // A multipart body is not JSON, so no model or image count can be read from it; the request
  // still leaves a record under another event name.
  request.body = "--boundary\r\nContent-Disposition: form-data";
  d.provider_request(request);

  HttpResponse ok;
  ok.status = 200;
  ok.headers.set("Content-Type", "application/json");
  ok.body = R"({"id":"resp_1","model":"m-2024","status":"completed"})";
  d.provider_response(ok);
  // The copy keeps the JSON content type, so the two error bodies below are parsed. In the second,
  // error is a string with no code to take.
  HttpResponse error = ok;
  error.status = 400;
  error.body = R"({"error":{"code":"invalid_model","message":"no"}})";
  d.provider_response(error);
  error.body = R"({"error":"plain"})";
  d.provider_response(error);
  HttpResponse stream;
  stream.status = 200;
  stream.streamed = true;
  stream.headers.set("Content-Type", "text/event-stream");
  d.provider_response(stream);
  HttpResponse broken = ok;
  broken.body = "not json";
  d.provider_response(broken);

  auto rows = records();
  ASSERT_EQ(rows.size(), 8u);
  // The time differs on each run and the task is the same throughout; without them whole rows can
  // be compared, which also catches unexpected extra keys.
  for (auto& row : rows) {
    row.erase("at_unix_s");
    row.erase("task");
  }
  EXPECT_EQ(
      rows[0],
      Json::parse(
          R"({"event":"provider_request","requested_model":"m","image_count":1,"stream":true})"));
  EXPECT_EQ(
      rows[1],
      Json::parse(
          R"({"event":"provider_request","requested_model":"m","image_count":0,"stream":false})"));
  EXPECT_EQ(rows[2], Json::parse(R"({"event":"provider_request_metadata_unavailable"})"));
  EXPECT_EQ(
      rows[3],
      Json::parse(
          R"({"event":"provider_response","http_status":200,"returned_model":"m-2024","response_id":"resp_1","response_status":"completed"})"));
  // Fields missing from an error body are written as null, and the provider's message is left out
  // of the record.
  EXPECT_EQ(
      rows[4],
      Json::parse(
          R"({"event":"provider_response","http_status":400,"returned_model":null,"response_id":null,"response_status":null,"error_code":"invalid_model"})"));
  EXPECT_FALSE(rows[5].contains("error_code"));
  // For a streamed response only the status is recorded, with no null fields, since the body is
  // not there to be read.
  EXPECT_EQ(rows[6], Json::parse(R"({"event":"provider_response","http_status":200})"));
  EXPECT_EQ(rows[7], Json::parse(R"({"event":"provider_response_metadata_unavailable"})"));
}

}  // namespace
}  // namespace yarvel::engine::task_agent
