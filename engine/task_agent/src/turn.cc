/*
 * Carries out one agent turn on the thread that calls work and reports it through a queue of JSON
 * events. run_agent builds the agent and its input from the request and enters the agent loop; for
 * a tool call, invoke emits an event and waits on loop_ until deliver brings the matching result.
 * run then settles the session, and work turns the outcome into a closing event: done, stopped or
 * error. Other threads take events under events_mutex_ and reach the turn by posting to loop_.
 */
#include "task_agent/turn.h"

#include <pthread.h>

#include <chrono>
#include <cmath>

#include "common/json_helpers.h"
#include "task_agent/conversation_store.h"
#include "task_agent/errors.h"
#include "task_agent/model_factory.h"
#include "task_agent/redaction.h"

namespace yarvel::engine::task_agent {
namespace {

constexpr const char* kBadArguments = R"({"error":"Tool arguments must be a JSON object."})";

const Json& required_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw MissingKey(key);
  return *it;
}

const Json& required_list(const Json& object, const char* key) {
  const Json& value = required_member(object, key);
  if (!value.is_array()) throw WrongType(std::string("\"") + key + "\" must be a list");
  return value;
}

std::string text_value(const Json& value, const char* what) {
  if (!value.is_string()) throw WrongType(std::string(what) + " must be a text");
  return value.get<std::string>();
}

// Closes the loop when the run is over, however it ended.
struct LoopClose {
  EventLoop& loop;
  ~LoopClose() { loop.close(); }
};

}  // namespace

// diagnostics_ reads request_ and context.log, so it must be initialised after request_ and before
// context is moved away. The order of declaration in the class decides this, not the order written
// here.
Turn::Turn(Json request, TurnContext context)
    : request_(std::move(request)),
      diagnostics_(request_, context.log),
      context_(std::move(context)) {}

std::optional<Json> Turn::next_event() {
  std::lock_guard lock(events_mutex_);
  if (events_.empty()) return std::nullopt;
  Json event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void Turn::emit(Json event) {
  std::lock_guard lock(events_mutex_);
  events_.push_back(std::move(event));
}

void Turn::call_on_loop(std::function<void()> callback) { loop_.post(std::move(callback)); }

void Turn::cancel() {
  // stopping_ is set before task_bound_ is tested, while run_agent sets task_bound_ before it
  // tests stopping_. A cancel around the start is thus noticed on one side or the other; swapping
  // either pair would open a gap where it is lost.
  stopping_ = true;
  if (task_bound_) call_on_loop([this] { loop_.request_cancel(); });
}

void Turn::deliver(Json payload) {
  // Posting leaves call_ to the loop instead of touching it on the caller's thread.
  call_on_loop([this, payload = std::move(payload)] { accept_result(payload); });
}

void Turn::accept_result(const Json& payload) {
  if (!call_) return;
  auto id = payload.is_object() ? payload.find("id") : payload.end();
  // Only the first result with the id of the open call counts; duplicates, late results and those
  // for another call are ignored.
  if (id == payload.end() || *id != call_->id || call_->result->done) return;
  call_->result->done = true;
  call_->result->payload = payload;
}

// Makes the short record of the turn, with prompt and answer each cut to kCompactChars.
std::vector<Json> Turn::compact_turn(const std::string& output) const {
  const std::string prompt = text_value(required_member(request_, "prompt"), "\"prompt\"");
  return {Json{{"role", "user"}, {"content", first_chars(prompt, kCompactChars)}},
          Json{{"role", "assistant"}, {"content", first_chars(output, kCompactChars)}}};
}

void Turn::work() {
  pthread_setname_np(pthread_self(), "yarvel-task-age");  // the kernel keeps 15 characters
  Json images = Json::array();
  auto listed = request_.find("images");
  if (listed != request_.end() && listed->is_array())
    for (const auto& image : *listed) images.push_back(diagnostic_image(image));
  diagnostics_.write("task_start",
                     {{"selected_model", common::get_or(request_, "model", Json())},
                      {"provider", common::get_or(request_, "provider", Json())},
                      {"conversation", common::get_or(request_, "conversation", Json())},
                      {"images", images}});
  std::optional<std::string> answer;
  std::exception_ptr failure;
  bool cancelled = false;
  {
    // This scope ends before the closing event is emitted, so the loop is already closed when a
    // poller sees that the turn is over.
    LoopClose close{loop_};
    try {
      answer = run();
    } catch (const Cancelled&) {
      cancelled = true;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (answer) {
    diagnostics_.write("task_outcome", {{"outcome", "completed"}});
    emit({{"type", "done"}, {"text", *answer}});
  } else if (cancelled) {
    diagnostics_.write("task_outcome", {{"outcome", "cancelled"}});
    emit({{"type", "stopped"}});
  } else {
    std::string type = "Exception", text;
    Json status = nullptr;
    try {
      // Rethrowing is how the stored exception gets its type back. One not derived from
      // std::exception keeps the generic type name and text.
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      type = exception_type_name(error);
      if (auto code = http_status_of(error)) status = *code;
      text = error_text(error, failure);
    } catch (...) {
      text = provider_error_message(nullptr);
    }
    diagnostics_.write("task_outcome",
                       {{"outcome", "error"}, {"exception_type", type}, {"http_status", status}});
    emit({{"type", "error"}, {"text", text}});
  }
  // Releases the prompt, images and key. It has to come last, since error_text and the diagnostics
  // above still read the request.
  request_ = nullptr;
}

// For requests with the account flag set, statuses 400 and 401 get their own wording; everything
// else goes to provider_error_message.
std::string Turn::error_text(const std::exception& error, std::exception_ptr failure) const {
  auto flag = request_.find(kAccountServiceKey);
  if (flag != request_.end() && common::truthy(*flag)) {
    const auto status = http_status_of(error);
    if (status == 400)
      return "The selected Ivrel model or request is unavailable. Refresh Agent settings.";
    if (status == 401) return "Your Yarvel sign-in expired. Sign in again in Agent settings.";
  }
  return provider_error_message(failure);
}

// Holds back any failure, including a cancel, until the session has been settled, then throws it
// again.
std::string Turn::run() {
  std::optional<std::string> output;
  std::exception_ptr failure;
  try {
    output = run_agent();
  } catch (...) {
    failure = std::current_exception();
  }
  // session_ is unset for a review turn or when run_agent failed early. Once it is set, the prompt
  // has already been checked, so compact_turn won't fail on it.
  if (session_) {
    // A failed run and an empty answer both use the fallback text.
    const std::string answer = output && !output->empty() ? *output : kFallbackAnswer;
    finish_session_turn(*session_, previous_, compact_turn(answer), !failure);
  }
  if (failure) std::rethrow_exception(failure);
  return *output;
}

std::string Turn::run_agent() {
  loop_.open();
  task_bound_ = true;
  if (stopping_) throw Cancelled();

  const Endpoints& endpoints = context_.endpoints;
  const std::string base = required_text(request_, "base_url");
  const bool review = base == endpoints.review_base;
  // The key takes a SHA-256 of the API key, not the key itself. A change of provider, base, model
  // or API key therefore starts a separate history.
  const ConversationKey key{
      required_text(request_, "conversation"), required_text(request_, "provider"), base,
      required_text(request_, "model"), yarvel::sha256(required_text(request_, "api_key"))};

  AgentSpec agent;
  for (const auto& definition : required_list(request_, "tools"))
    agent.functions.push_back(tool(definition));
  const bool hosted_base = base == endpoints.openai_base || base == endpoints.credit_base;
  const bool video = common::is_set(request_, "video_file");
  if (video)
    agent.hosted_tools.push_back(
        {{"type", "code_interpreter"},
         {"container", {{"type", "auto"}, {"file_ids", Json::array({request_["video_file"]})}}}});
  if (hosted_base && common::is_set(request_, "web_search"))
    agent.hosted_tools.push_back({{"type", "web_search"}, {"search_context_size", "medium"}});

  Json content =
      Json::array({{{"type", "input_text"},
                    {"text", text_value(required_member(request_, "prompt"), "\"prompt\"")}}});
  for (const auto& image : required_list(request_, "images"))
    content.push_back({{"type", "input_image"}, {"image_url", image}, {"detail", "auto"}});
  const std::vector<Json> input = {Json{{"role", "user"}, {"content", content}}};
  agent.instructions = required_text(request_, "instructions");

  if (!review) {
    auto session = context_.store->conversation_session(key);
    // Taken before the loop runs, so that finish_session_turn gets the history as it was without
    // this turn.
    previous_ = session->get_items();
    session_ = session;
  }

  const auto model = model_for(request_, &diagnostics_, endpoints, context_.http, loop_);
  // A review turn continues from a response id, which needs the provider to have stored that
  // response. Other turns carry their history in the session and ask for no storage.
  agent.settings.store = review;
  if (hosted_base)
    agent.settings.response_include = std::vector<std::string>{"reasoning.encrypted_content"};
  if (video) agent.settings.tool_choice = "code_interpreter";

  RunOptions options;
  options.max_turns = common::get_or(request_, "max_turns", kDefaultMaxTurns);
  // Account turns use the session without streaming, review turns continue from the last response
  // id, and the rest use the session and stream.
  if (account_service_mode(request_)) {
    options.session = session_.get();
  } else if (review) {
    options.previous_response_id = context_.store->review_response(key);
  } else {
    options.session = session_.get();
    options.stream = true;
  }
  const auto invoker = [this](const std::string& id, const std::string& name,
                              const std::string& raw) { return invoke(id, name, raw); };
  const auto on_delta = [this](const std::string& text) {
    emit({{"type", "delta"}, {"text", text}});
  };
  const RunResult result = run_agent_loop(*model, agent, input, options, invoker, on_delta, loop_);
  // An empty id is not remembered, so an earlier one stays in place.
  if (review && !result.last_response_id.empty())
    context_.store->remember_review_response(key, result.last_response_id);
  return result.final_output;
}

FunctionToolSpec Turn::tool(const Json& definition) const {
  if (!definition.is_object()) throw WrongType("a tool definition must be an object");
  return {text_value(required_member(definition, "name"), "a tool's \"name\""),
          text_value(required_member(definition, "description"), "a tool's \"description\""),
          required_member(definition, "schema")};
}

ToolOutput Turn::invoke(const std::string& call_id, const std::string& name,
                        const std::string& raw_arguments) {
  Json arguments;
  try {
    arguments = Json::parse(raw_arguments);
  } catch (const Json::parse_error&) {
    // Bad arguments go back as the tool's output, before any event is emitted, so the turn
    // continues.
    return {kBadArguments, std::nullopt};
  }
  if (!arguments.is_object()) return {kBadArguments, std::nullopt};

  // Shared with call_, because the payload is still read here after call_ is reset.
  auto result = std::make_shared<PendingResult>();
  // Set before the tool event goes out, so that a quick reply finds an open call to match.
  call_ = PendingCall{call_id, result};
  const auto started = std::chrono::steady_clock::now();
  diagnostics_.write("tool_call", {{"call_id", call_id}, {"name", name}, {"arguments", arguments}});
  emit({{"type", "tool"}, {"id", call_id}, {"name", name}, {"arguments", arguments}});
  try {
    loop_.wait_until([&] { return result->done; });
  } catch (...) {
    // A cancelled wait also clears the call, so a late result finds nothing to fill.
    call_.reset();
    throw;
  }
  call_.reset();

  const Json& text_member = required_member(result->payload, "text");
  // Text that is not a string is passed on as its JSON: {"ok":true} becomes that same text.
  const std::string text =
      text_member.is_string() ? text_member.get<std::string>() : text_member.dump();
  Json recorded;
  try {
    // The log gets structure where the text is JSON and a {"text": ...} wrapper where it isn't.
    recorded = Json::parse(text);
  } catch (const Json::parse_error&) {
    recorded = {{"text", text}};
  }
  auto image = result->payload.find("image");
  const bool has_image = image != result->payload.end() && image->is_string() && !image->empty();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  diagnostics_.write("tool_result",
                     {{"call_id", call_id},
                      {"name", name},
                      {"elapsed_s", std::round(elapsed * 1000) / 1000},
                      {"result", recorded},
                      {"image", has_image ? diagnostic_image(*image) : Json(nullptr)}});
  // On the review base the image is logged but not returned to the model.
  if (has_image && required_text(request_, "base_url") != context_.endpoints.review_base)
    return {text, image->get<std::string>()};
  return {text, std::nullopt};
}

}  // namespace yarvel::engine::task_agent
