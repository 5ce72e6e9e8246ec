#pragma once
// Anthropic's Messages interface (POST {base}/v1/messages) for the "anthropic" route.

#include <memory>

#include "task_agent/http_client.h"
#include "task_agent/model.h"

namespace yarvel::engine::task_agent {

class AnthropicModel : public Model {
 public:
  static constexpr int MAX_TOKENS = 4096;

  AnthropicModel(std::string model, std::string api_key, std::string base_url,
                 std::unique_ptr<HttpClient> client);
  ModelResponse get_response(const ModelCall& call, const TextDeltaSink& on_delta) override;

  Json request_body(const ModelCall& call) const;

 private:
  std::string model_, api_key_, base_url_;
  std::unique_ptr<HttpClient> client_;
};

}  // namespace yarvel::engine::task_agent
