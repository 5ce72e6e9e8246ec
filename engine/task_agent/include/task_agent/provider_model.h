#pragma once
// What every provider protocol's model holds: the model name, the provider's key and base URL,
// and the HTTP client of its turn.

#include <memory>
#include <string>

#include "task_agent/http_client.h"
#include "task_agent/model.h"

namespace yarvel::engine::task_agent {

class ProviderModel : public Model {
 public:
  ProviderModel(std::string model, std::string api_key, std::string base_url,
                std::unique_ptr<HttpClient> client);

 protected:
  // A JSON request for `call` to `path` under the base URL, streamed when the call streams; the
  // protocol adds its own authentication headers.
  HttpRequest json_request(const std::string& path, const ModelCall& call, const Json& body) const;

  std::string model_, api_key_, base_url_;
  std::unique_ptr<HttpClient> client_;
};

}  // namespace yarvel::engine::task_agent
