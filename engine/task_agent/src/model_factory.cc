/*
 * Chooses and builds the model client for a request, and words provider failures for the user.
 * model_for reads the required fields, checks account use, asks route_for for the route and wires
 * up an HttpClient with the hooks and policy that route needs. After a failure,
 * provider_error_message walks the chain of nested exceptions and asks row_text for a sentence
 * about each until one fits.
 */
#include "task_agent/model_factory.h"

#include "common/json_helpers.h"
#include "task_agent/anthropic_model.h"
#include "task_agent/chat_completions_model.h"
#include "task_agent/errors.h"
#include "task_agent/event_loop.h"
#include "task_agent/responses_model.h"
#include "task_agent/task_diagnostics.h"

namespace yarvel::engine::task_agent {
namespace {

std::optional<std::string> row_text(const std::exception& error) {
  // An HTTP status decides the text first; the class tests below are for errors that have none.
  if (auto status = http_status_of(error)) {
    switch (*status) {
      case 401:
        return "Your AI provider rejected the API key. Check the key in Agent settings.";
      case 403:
        return "Your AI provider denied access. Check that your key can use the selected model.";
      case 429:
        return "Your AI provider hit a rate or quota limit. Check your account before retrying.";
      default:
        return "Your AI provider returned HTTP " + std::to_string(*status) +
               ". Check the selected model in Agent settings.";
    }
  }
  if (dynamic_cast<const CertificateVerificationError*>(&error))
    return "Yarvel could not verify the AI provider\u2019s secure connection.";
  if (dynamic_cast<const NameResolutionError*>(&error))
    return "Yarvel could not find the AI provider. Check your network and the provider\u2019s "
           "address.";
  const std::string name = exception_type_name(error);
  // The suffix test also catches error classes whose reported name ends in "Timeout", such as
  // "ReadTimeout".
  if (dynamic_cast<const TransportTimeout*>(&error) ||
      (name.size() >= 7 && name.compare(name.size() - 7, 7, "Timeout") == 0))
    return "The AI provider took too long to respond. Try again in a moment.";
  return std::nullopt;
}

}  // namespace

bool account_service_mode(const Json& request) {
  auto it = request.find(kAccountServiceKey);
  // Only the JSON boolean true counts, not 1 or "true".
  return it != request.end() && *it == true;
}

std::string required_text(const Json& request, const char* key) {
  auto it = request.find(key);
  // A missing key and a non-string value throw different errors; an empty string is accepted.
  if (it == request.end()) throw MissingKey(key);
  if (!it->is_string()) throw WrongType(std::string("\"") + key + "\" must be a text");
  return it->get<std::string>();
}

Route route_for(const Json& request, const Endpoints& endpoints) {
  const std::string provider = common::text_or_empty(request, "provider");
  const std::string base = required_text(request, "base_url");
  // Addresses must match exactly. An "openai" request with another base goes on to the checks
  // below and may end as openai_compatible.
  if (provider == "openai" && (base == endpoints.openai_base || base == endpoints.review_base ||
                               base == endpoints.credit_base))
    return Route::openai_responses;
  if (provider == "anthropic") return Route::anthropic;
  if (endpoints.any_llm_providers.count(base)) return Route::any_llm_provider;
  return Route::openai_compatible;
}

std::unique_ptr<Model> model_for(const Json& request, const TaskDiagnostics* diagnostics,
                                 const Endpoints& endpoints, const HttpPolicy& policy,
                                 EventLoop& loop) {
  const std::string model = required_text(request, "model");
  const std::string api_key = required_text(request, "api_key");
  const std::string base = required_text(request, "base_url");
  const bool account = account_service_mode(request);
  // Checked before a client is built, so account credentials cannot be paired with another address
  // or provider.
  if (account &&
      (base != endpoints.credit_base || common::text_or_empty(request, "provider") != "openai"))
    throw InvalidValue("AI account credentials may only be sent to Yarvel's account service.");

  switch (route_for(request, endpoints)) {
    case Route::openai_responses: {
      std::vector<RequestHook> request_hooks;
      std::vector<ResponseHook> response_hooks;
      // Registered ahead of the diagnostics hook, so diagnostics record the body as it will be
      // sent.
      if (base == endpoints.review_base) request_hooks.emplace_back(prepare_review_request);
      if (diagnostics) {
        request_hooks.emplace_back(
            [diagnostics](HttpRequest& r) { diagnostics->provider_request(r); });
        response_hooks.emplace_back(
            [diagnostics](const HttpResponse& r) { diagnostics->provider_response(r); });
      }
      // A copy, so turning off retries for account requests leaves the caller's policy alone.
      HttpPolicy client_policy = policy;
      HttpHeaders headers;
      if (account) {
        headers.set("X-Yarvel-Task", required_text(request, kAccountTaskKey));
        // An account request is sent once; send then throws on the first failure.
        client_policy.max_retries = 0;
      }
      return std::make_unique<ResponsesModel>(
          model, api_key, base,
          std::make_unique<HttpClient>(loop, client_policy, std::move(request_hooks),
                                       std::move(response_hooks), std::move(headers)));
    }
    case Route::anthropic:
      // Uses the configured address; the request's base_url must be present but is not used on
      // this route.
      return std::make_unique<AnthropicModel>(model, api_key, endpoints.anthropic_base,
                                              std::make_unique<HttpClient>(loop, policy));
    case Route::any_llm_provider:
      return std::make_unique<ChatCompletionsModel>(
          model, api_key, endpoints.any_llm_address(endpoints.any_llm_providers.at(base)),
          std::make_unique<HttpClient>(loop, policy));
    case Route::openai_compatible:
      break;
  }
  return std::make_unique<ChatCompletionsModel>(model, api_key, base,
                                                std::make_unique<HttpClient>(loop, policy));
}

void prepare_review_request(HttpRequest& request) {
  Json payload = Json::parse(request.body);
  if (!payload.is_object()) return;
  auto include = payload.find("include");
  // Only an empty include array is removed. After that the key is gone, so running this hook again
  // on a retry changes nothing.
  if (include == payload.end() || *include != Json::array()) return;
  payload.erase("include");
  request.body = payload.dump(-1, ' ', true);
  // The body has become shorter, so a length set earlier would be wrong.
  request.headers.set("content-length", std::to_string(request.body.size()));
}

std::string provider_error_message(std::exception_ptr error) {
  while (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      // The outermost error with a text wins. If a connection error has none, its nested
      // NameResolutionError supplies the network advice.
      if (auto text = row_text(e)) return *text;
      auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      // An error without a nested cause ends the walk, and the general text below is returned.
      error = nested ? nested->nested_ptr() : nullptr;
    } catch (...) {
      error = nullptr;
    }
  }
  return "Yarvel could not complete the request to your AI provider. Check the connection and "
         "try again.";
}

}  // namespace yarvel::engine::task_agent
