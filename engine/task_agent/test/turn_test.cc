// Whole turns against a fake provider: streaming, tool calls, stopping, history, modes.

#include <gtest/gtest.h>

#include "task_agent/conversation_store.h"
#include "task_agent/errors.h"
#include "turn_fixture.h"

namespace yarvel::engine::task_agent::testing {
namespace {

const std::string kImage = "data:image/jpeg;base64,/9j/4AAQSkZJRg==";
const Json kTextDeltas = Json::parse(
    R"([{"type":"delta","text":"Hello"},{"type":"delta","text":" world"},{"type":"done","text":"Hello world"}])");

// One provider protocol: how a request reaches it and what its exchanges look like.
struct Protocol {
  const char* name;
  std::string provider;
  std::string base_path;  // appended to the fake provider's address; empty: route ignores it
  std::string request_path;
  FakeReply (*text)(const std::vector<std::string>&);
  FakeReply (*tool)(const std::string&, const std::string&, const std::string&);
  // Checks that `body` (the request after the tool call) carries the call and its result.
  void (*check_tool_result)(const Json& body, const std::string& text);
};

void PrintTo(const Protocol& protocol, std::ostream* out) { *out << protocol.name; }

FakeReply responses_text(const std::vector<std::string>& pieces) {
  return responses_text_stream("resp_1", pieces);
}
FakeReply responses_tool(const std::string& id, const std::string& name, const std::string& args) {
  return responses_tool_stream("resp_1", id, name, args);
}

void check_responses(const Json& body, const std::string& text) {
  const Json& input = body.at("input");
  ASSERT_EQ(input.size(), 3u);
  EXPECT_EQ(input[1].at("type"), "function_call");
  const Json output = Json::array(
      {{{"type", "input_text"}, {"text", text}}, {{"type", "input_image"}, {"image_url", kImage}}});
  EXPECT_EQ(input[2],
            (Json{{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", output}}));
}

void check_chat(const Json& body, const std::string& text) {
  const Json& messages = body.at("messages");
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0].at("role"), "system");
  EXPECT_EQ(messages[2].at("tool_calls").at(0).at("function").at("arguments"),
            R"({"camera":"front"})");
  EXPECT_EQ(messages[3], (Json{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", text}}));
  EXPECT_EQ(messages[4].at("content").at(0).at("image_url").at("url"), kImage);
}

void check_anthropic(const Json& body, const std::string& text) {
  const Json& messages = body.at("messages");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(
      messages[1].at("content").at(0),
      Json::parse(R"({"type":"tool_use","id":"call_1","name":"look","input":{"camera":"front"}})"));
  const Json& result = messages[2].at("content").at(0);
  EXPECT_EQ(result.at("type"), "tool_result");
  EXPECT_EQ(result.at("tool_use_id"), "call_1");
  EXPECT_EQ(result.at("content").at(0), (Json{{"type", "text"}, {"text", text}}));
  EXPECT_EQ(
      result.at("content").at(1).at("source"),
      Json::parse(R"({"type":"base64","media_type":"image/jpeg","data":"/9j/4AAQSkZJRg=="})"));
}

const Protocol kProtocols[] = {
    {"responses", "openai", "/v1", "/v1/responses", responses_text, responses_tool,
     check_responses},
    {"openrouter", "openai", "/api/v1", "/api/v1/chat/completions", chat_text_stream,
     chat_tool_stream, check_chat},
    {"compatible", "local", "/compat/v1", "/compat/v1/chat/completions", chat_text_stream,
     chat_tool_stream, check_chat},
    {"anthropic", "anthropic", "", "/v1/messages", anthropic_text_stream, anthropic_tool_stream,
     check_anthropic},
};

class ProtocolTurnTest : public TurnTest, public ::testing::WithParamInterface<Protocol> {
 protected:
  Json protocol_request() const {
    const Protocol& p = GetParam();
    return request({{"provider", p.provider},
                    {"base_url", p.base_path.empty() ? "https://unused.invalid/v1"
                                                     : provider.url(p.base_path)}});
  }
};

TEST_P(ProtocolTurnTest, StreamedTurnSendsDeltasThenTheAnswer) {
  provider.push(GetParam().text({"Hello", " world"}));
  const auto events = run_turn(protocol_request());
  EXPECT_EQ(Json(events), kTextDeltas);
  ASSERT_EQ(provider.requests().size(), 1u);
  EXPECT_EQ(provider.requests()[0].path, GetParam().request_path);
  EXPECT_EQ(body(0).at("stream"), true);
  EXPECT_EQ(body(0).at("model"), "gpt-test");
  EXPECT_TRUE(runner->poll().empty());
}

TEST_P(ProtocolTurnTest, ToolCallWaitsForTheReplyAndSendsTextAndImage) {
  provider.push(GetParam().tool("call_1", "look", R"({"camera":"front"})"));
  provider.push(GetParam().text({"I see it."}));
  runner->start(protocol_request());
  auto events = poll_until([](const Json& e) { return e["type"] == "tool"; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(
      events.back(),
      Json::parse(R"({"type":"tool","id":"call_1","name":"look","arguments":{"camera":"front"}})"));

  runner->reply({{"id", "call_other"}, {"text", "wrong call"}});  // ignored: another id
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(runner->poll().empty());
  EXPECT_EQ(provider.requests().size(), 1u);

  const std::string text = "{\"robot\":\"go2\"}";
  runner->reply({{"id", "call_1"}, {"text", text}, {"image", kImage}});
  runner->reply({{"id", "call_1"}, {"text", "second answer"}});  // the call is already answered
  events = finish();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Json{{"type", "done"}, {"text", "I see it."}}));
  ASSERT_EQ(provider.requests().size(), 2u);
  GetParam().check_tool_result(body(1), text);
}

INSTANTIATE_TEST_SUITE_P(Providers, ProtocolTurnTest, ::testing::ValuesIn(kProtocols),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TurnTest, ResponsesRequestCarriesTheAgentConfiguration) {
  provider.push(responses_text_stream("resp_1", {"ok"}));
  run_turn(request({{"images", {kImage, "https://example.com/b.png"}}}));
  const Json b = body(0);
  EXPECT_EQ(b.at("instructions"), "You drive a robot simulation.");
  EXPECT_EQ(b.at("store"), false);
  EXPECT_EQ(b.at("include"), Json::array({"reasoning.encrypted_content"}));
  EXPECT_EQ(b.at("tools").at(0),
            Json::parse(R"({"type":"function","name":"look","description":"Look through a camera.",
      "parameters":{"type":"object","properties":{"camera":{"type":"string"}}},"strict":false})"));
  EXPECT_EQ(
      b.at("input"),
      Json::parse(R"([{"role":"user","content":[{"type":"input_text","text":"Where is the robot?"},
      {"type":"input_image","image_url":")" +
                  kImage + R"(","detail":"auto"},
      {"type":"input_image","image_url":"https://example.com/b.png","detail":"auto"}]}])"));
  EXPECT_EQ(provider.requests()[0].header("authorization"), "Bearer sk-test0123456789abcdef");
}

TEST_F(TurnTest, HostedToolsFollowTheFunctionTools) {
  provider.push(responses_text_stream("resp_1", {"ok"}));
  run_turn(request({{"video_file", "file-123"}, {"web_search", true}}));
  const Json tools = body(0).at("tools");
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(
      tools[1],
      Json::parse(
          R"({"type":"code_interpreter","container":{"type":"auto","file_ids":["file-123"]}})"));
  EXPECT_EQ(tools[2].at("type"), "web_search");
  EXPECT_EQ(body(0).at("tool_choice"), Json::parse(R"({"type":"code_interpreter"})"));

  // Elsewhere no web search; the chat interface refuses the code interpreter.
  const auto events = run_turn(request({{"provider", "local"},
                                        {"base_url", provider.url("/compat/v1")},
                                        {"video_file", "file-123"},
                                        {"web_search", true}}));
  EXPECT_EQ(events.back()["type"], "error");
  EXPECT_EQ(provider.requests().size(), 1u);
}

TEST_F(TurnTest, StopMidStreamEndsStoppedAndKeepsACompactRecord) {
  FakeReply stalled = responses_text_stream("resp_1", {"Hel"});
  stalled.chunks.pop_back();  // never completes
  stalled.hold_open = true;
  provider.push(stalled);
  runner->start(request());
  auto events = poll_until([](const Json& e) { return e["type"] == "delta"; });
  runner->stop();
  const auto rest = finish();
  events.insert(events.end(), rest.begin(), rest.end());
  EXPECT_EQ(Json(events), Json::parse(R"([{"type":"delta","text":"Hel"},{"type":"stopped"}])"));
  EXPECT_EQ(records_named("task_outcome").at(0)["outcome"], "cancelled");

  // The next turn of the conversation sees the stopped turn as prompt and fallback answer.
  provider.push(responses_text_stream("resp_2", {"ok"}));
  run_turn(request({{"prompt", "again"}}));
  const Json input = body(1).at("input");
  ASSERT_EQ(input.size(), 3u);
  EXPECT_EQ(input[0], (Json{{"role", "user"}, {"content", "Where is the robot?"}}));
  EXPECT_EQ(input[1], (Json{{"role", "assistant"}, {"content", kFallbackAnswer}}));
}

TEST_F(TurnTest, StopWhileAToolWaitsEndsStopped) {
  provider.push(responses_tool_stream("resp_1", "call_1", "look", "{}"));
  runner->start(request());
  auto events = poll_until([](const Json& e) { return e["type"] == "tool"; });
  EXPECT_EQ(events.back()["arguments"], Json::object());
  runner->stop();
  EXPECT_EQ(finish().back()["type"], "stopped");
  runner->reply({{"id", "call_1"}, {"text", "late"}});  // no turn: nothing happens
  runner->stop();
  EXPECT_TRUE(runner->poll().empty());
}

TEST_F(TurnTest, StopBeforeTheRunMakesNoRequest) {
  runner->start(request());
  runner->stop();
  EXPECT_EQ(Json(finish()), Json::parse(R"([{"type":"stopped"}])"));
  EXPECT_TRUE(provider.requests().empty());
}

TEST_F(TurnTest, NextStartWaitsUntilTheEndingEventIsPolled) {
  EXPECT_TRUE(runner->poll().empty());
  provider.push(responses_text_stream("resp_1", {"a"}));
  runner->start(request());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the turn has ended by now
  try {
    runner->start(request());
    ADD_FAILURE() << "a second start was accepted";
  } catch (const TaskAgentError& e) {
    EXPECT_STREQ(e.what(), "The previous Task Agent turn is still closing.");
  }
  EXPECT_EQ(Json(finish()),
            Json::parse(R"([{"type":"delta","text":"a"},{"type":"done","text":"a"}])"));
  EXPECT_TRUE(runner->poll().empty());
  provider.push(responses_text_stream("resp_2", {"b"}));
  EXPECT_EQ(run_turn(request()).back()["text"], "b");
  EXPECT_THROW(runner->start(Json::array()), WrongType);
}

TEST_F(TurnTest, BadInputGetsItsAnswerAndTheRunnerStaysUsable) {
  const std::string general =
      "Yarvel could not complete the request to your AI provider. Check the connection and try "
      "again.";
  // A start request missing a required key.
  EXPECT_EQ(Json(run_turn(request({{"prompt", nullptr}}))),
            (Json::array({{{"type", "error"}, {"text", general}}})));
  EXPECT_EQ(records_named("task_outcome").back()["exception_type"], "KeyError");
  EXPECT_TRUE(provider.requests().empty());

  // Malformed JSON inside the provider's stream.
  provider.push(FakeReply::events({{"response.created", "{not json"}}));
  EXPECT_EQ(run_turn(request()).back(), (Json{{"type", "error"}, {"text", general}}));

  // Arguments that are no JSON object reach the model as the fixed error, never the application.
  for (const char* arguments : {"[1,2]", "not json"}) {
    provider.push(responses_tool_stream("resp_1", "call_1", "look", arguments));
    provider.push(responses_text_stream("resp_2", {"sorry"}));
    const std::size_t before = provider.requests().size();
    const auto events = run_turn(request({{"conversation", std::string("bad-") + arguments}}));
    EXPECT_EQ(Json(events),
              Json::parse(R"([{"type":"delta","text":"sorry"},{"type":"done","text":"sorry"}])"));
    const Json output = body(before + 1).at("input").back();
    EXPECT_EQ(output.at("output"), R"({"error":"Tool arguments must be a JSON object."})");
  }
  EXPECT_TRUE(records_named("tool_call").empty());

  // A model call of a tool the request does not offer.
  provider.push(responses_tool_stream("resp_1", "call_1", "fly", "{}"));
  EXPECT_EQ(run_turn(request()).back()["type"], "error");

  provider.push(responses_text_stream("resp_3", {"fine"}));
  EXPECT_EQ(run_turn(request()).back(), (Json{{"type", "done"}, {"text", "fine"}}));
}

TEST_F(TurnTest, MaxTurnsBoundsTheModelRoundTrips) {
  provider.push(responses_tool_stream("resp_1", "call_1", "look", "{}"));
  runner->start(request({{"max_turns", 1}}));
  poll_until([](const Json& e) { return e["type"] == "tool"; });
  runner->reply({{"id", "call_1"}, {"text", "ok"}});
  EXPECT_EQ(finish().back()["type"], "error");
  EXPECT_EQ(provider.requests().size(), 1u);
  EXPECT_EQ(records_named("task_outcome").back()["exception_type"], "MaxTurnsExceeded");
}

TEST_F(TurnTest, HistoryKeepsTheLastEightUserTurnsOfAConversation) {
  for (int i = 0; i < 9; ++i) {
    provider.push(responses_text_stream("resp", {"answer " + std::to_string(i)}));
    run_turn(request({{"prompt", "question " + std::to_string(i)}}));
  }
  // The ninth request still saw all eight earlier turns (two items each) and its own message.
  EXPECT_EQ(body(8).at("input").size(), 17u);
  provider.push(responses_text_stream("resp", {"last"}));
  run_turn(request({{"prompt", "question 9"}}));
  const Json input = body(9).at("input");
  ASSERT_EQ(input.size(), 17u);
  EXPECT_EQ(input[0].at("content").at(0).at("text"), "question 1");

  // Another model is another history.
  provider.push(responses_text_stream("resp", {"fresh"}));
  run_turn(request({{"model", "gpt-other"}}));
  EXPECT_EQ(body(10).at("input").size(), 1u);
  EXPECT_EQ(runner->store().sessions().size(), 2u);
}

TEST_F(TurnTest, ReviewConnectionChainsResponsesInsteadOfHistory) {
  provider.push(responses_text_json("resp_r1", "first"));
  provider.push(responses_text_json("resp_r2", "second"));
  const Json review = request({{"base_url", options.endpoints.review_base}});
  EXPECT_EQ(Json(run_turn(review)), Json::parse(R"([{"type":"done","text":"first"}])"));
  EXPECT_EQ(Json(run_turn(review)), Json::parse(R"([{"type":"done","text":"second"}])"));
  const Json first = body(0), second = body(1);
  EXPECT_FALSE(first.contains("include"));  // the empty list is dropped for the relay
  EXPECT_EQ(provider.requests()[0].header("content-length"),
            std::to_string(provider.requests()[0].body.size()));
  EXPECT_EQ(first.at("store"), true);
  EXPECT_EQ(first.at("stream"), false);
  EXPECT_FALSE(first.contains("previous_response_id"));
  EXPECT_EQ(second.at("previous_response_id"), "resp_r1");
  EXPECT_EQ(second.at("input").size(), 1u);
  EXPECT_EQ(runner->store().sessions().size(), 0u);
  // The recorded request is the rewritten one.
  EXPECT_EQ(records_named("provider_request").at(0)["stream"], false);
}

TEST_F(TurnTest, ReviewConnectionNeverPassesToolImagesToTheModel) {
  const Json call = {
      {"type", "function_call"}, {"call_id", "call_1"}, {"name", "look"}, {"arguments", "{}"}};
  provider.push(FakeReply::json(
      200,
      Json{{"id", "resp_r1"}, {"status", "completed"}, {"output", Json::array({call})}}.dump()));
  provider.push(responses_text_json("resp_r2", "seen"));
  runner->start(request({{"base_url", options.endpoints.review_base}}));
  poll_until([](const Json& e) { return e["type"] == "tool"; });
  runner->reply({{"id", "call_1"}, {"text", "front"}, {"image", kImage}});
  EXPECT_EQ(finish().back(), (Json{{"type", "done"}, {"text", "seen"}}));
  EXPECT_EQ(
      body(1).at("input"),
      Json::parse(R"([{"type":"function_call_output","call_id":"call_1","output":"front"}])"));
  EXPECT_EQ(body(1).at("previous_response_id"), "resp_r1");
  EXPECT_EQ(records_named("tool_result").at(0)["image"]["embedded"], true);
}

TEST_F(TurnTest, AccountServiceModeSendsTheTaskHeaderWithoutRetries) {
  const Json account = request({{"base_url", options.endpoints.credit_base},
                                {kAccountServiceKey, true},
                                {kAccountTaskKey, "acct-7"}});
  provider.push(responses_text_json("resp_a", "done here"));
  EXPECT_EQ(Json(run_turn(account)), Json::parse(R"([{"type":"done","text":"done here"}])"));
  EXPECT_EQ(provider.requests()[0].header("x-yarvel-task"), "acct-7");
  EXPECT_EQ(body(0).at("include"), Json::array({"reasoning.encrypted_content"}));

  provider.push(FakeReply::json(500, R"({"error":{"message":"down"}})"));
  run_turn(account);
  EXPECT_EQ(provider.requests().size(), 2u);

  // Account credentials go to the account service only.
  Json elsewhere = account;
  elsewhere["base_url"] = options.endpoints.openai_base;
  EXPECT_EQ(run_turn(elsewhere).back()["type"], "error");
  EXPECT_EQ(records_named("task_outcome").back()["exception_type"], "ValueError");
  EXPECT_EQ(provider.requests().size(), 2u);
}

TEST_F(TurnTest, DiagnosticsLogTheTurnRedacted) {
  provider.push(responses_tool_stream("resp_1", "call_1", "look", R"({"camera":"front"})"));
  provider.push(responses_text_stream("resp_2", {"see https://example.com/x"}));
  runner->start(request({{"images", {kImage}}, {"prompt", "my key is sk-test0123456789abcdef"}}));
  poll_until([](const Json& e) { return e["type"] == "tool"; });
  runner->reply({{"id", "call_1"}, {"text", "plain words"}, {"image", kImage}});
  finish();

  const std::string log = [&] {
    std::string all;
    for (const auto& line : read_lines(log_path())) all += line + "\n";
    return all;
  }();
  EXPECT_EQ(log.find("sk-test0123456789abcdef"), std::string::npos);
  EXPECT_EQ(log.find("/9j/4AAQ"), std::string::npos);
  EXPECT_EQ(log.find("127.0.0.1"), std::string::npos);

  std::vector<std::string> events;
  for (const auto& r : records()) {
    EXPECT_EQ(r["task"], "TASK-1");
    events.push_back(r["event"]);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"task_start", "provider_request", "provider_response",
                                              "tool_call", "tool_result", "provider_request",
                                              "provider_response", "task_outcome"}));
  const Json start = records_named("task_start").at(0);
  EXPECT_EQ(start["images"].at(0)["embedded"], true);
  EXPECT_EQ(start["selected_model"], "gpt-test");
  EXPECT_EQ(records_named("provider_request").at(0)["image_count"], 1);
  // A streamed answer is logged by its status alone: its body is never buffered to read from.
  Json response = records_named("provider_response").at(0);
  EXPECT_TRUE(response["at_unix_s"].is_number());
  response.erase("at_unix_s");
  EXPECT_EQ(response,
            (Json{{"task", "TASK-1"}, {"event", "provider_response"}, {"http_status", 200}}));
  const Json result = records_named("tool_result").at(0);
  EXPECT_EQ(result["result"]["text"]["chars"], 11);
  EXPECT_EQ(result["image"]["bytes"], 10);
  EXPECT_TRUE(result["elapsed_s"].is_number());
}

// A stream whose media type also names JSON is still a stream: its body is never read as JSON.
TEST_F(TurnTest, StreamedAnswerNamingJsonIsLoggedByItsStatus) {
  FakeReply reply = responses_text_stream("resp_1", {"Here."});
  reply.content_type = "text/event-stream; profile=application/json";
  provider.push(reply);
  EXPECT_EQ(run_turn(request()).back()["type"], "done");
  ASSERT_EQ(records_named("provider_response").size(), 1u);
  EXPECT_EQ(records_named("provider_response").at(0)["http_status"], 200);
  EXPECT_FALSE(records_named("provider_response").at(0).contains("returned_model"));
}

}  // namespace
}  // namespace yarvel::engine::task_agent::testing
