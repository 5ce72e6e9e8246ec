/*
 * Base for provider models: holds model name, key, address and the owned HTTP client, and builds
 * JSON requests.
 */
#include "task_agent/provider_model.h"

namespace yarvel::engine::task_agent {

ProviderModel::ProviderModel(std::string model, std::string api_key, std::string base_url,
                             std::unique_ptr<HttpClient> client)
    : model_(std::move(model)),
      api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      client_(std::move(client)) {}

HttpRequest ProviderModel::json_request(const std::string& path, const ModelCall& call,
                                        const Json& body) const {
  HttpRequest request;
  request.url = join_url(base_url_, path);
  request.headers.set("Content-Type", "application/json");
  // Asking for an event stream is what lets HttpClient pass the body to a sink. No credential is
  // added here; the caller must do it.
  request.headers.set("Accept", call.stream ? "text/event-stream" : "application/json");
  request.body = body.dump();
  return request;
}

}  // namespace yarvel::engine::task_agent
