#pragma once
// Choosing the provider model for a start request, the review connection's request rewrite,
// and the one sentence a user sees when a provider exchange fails.

#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "task_agent/constants.h"
#include "task_agent/http_client.h"
#include "task_agent/model.h"

namespace yarvel::engine::task_agent {

using Json = nlohmann::ordered_json;
class EventLoop;
class TaskDiagnostics;

enum class Route { openai_responses, anthropic, any_llm_provider, openai_compatible };

// The route a request takes (checked in this order): OpenAI's Responses interface for provider
// "openai" on OPENAI_BASE, REVIEW_BASE or CREDIT_BASE; the Anthropic adapter for provider
// "anthropic"; the adapter of an ANY_LLM_PROVIDERS base URL; an OpenAI-compatible endpoint.
Route route_for(const Json& request, const Endpoints& endpoints);

// The model of the request's route with its client, open until the model is destroyed. Only the
// Responses route gets the diagnostics hooks (and on the review connection the rewrite).
// Fails with MissingKey for a missing "model", "api_key" or "base_url", and with InvalidValue when
// account credentials would go anywhere but the account service.
std::unique_ptr<Model> model_for(const Json& request, const TaskDiagnostics* diagnostics,
                                 const Endpoints& endpoints, const HttpPolicy& policy,
                                 EventLoop& loop);

// Drops an empty "include" list from a review request, which the relay refuses.
void prepare_review_request(HttpRequest& request);

// The sentence for the failure that ended a turn; tests the failure and then its nested causes.
std::string provider_error_message(std::exception_ptr error);

// True when the request carries the account-service flag with the JSON value true.
bool account_service_mode(const Json& request);
// The request's text member `key`; MissingKey when absent, WrongType when not a text.
std::string required_text(const Json& request, const char* key);

}  // namespace yarvel::engine::task_agent
