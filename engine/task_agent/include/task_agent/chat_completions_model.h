#pragma once
// Chat Completions with tools (POST {base}/chat/completions): OpenRouter and every
// OpenAI-compatible endpoint.

#include <memory>

#include "task_agent/http_client.h"
#include "task_agent/model.h"

namespace yarvel::engine::task_agent {

class ChatCompletionsModel : public Model {
 public:
  ChatCompletionsModel(std::string model, std::string api_key, std::string base_url,
                       std::unique_ptr<HttpClient> client);
  ModelResponse get_response(const ModelCall& call, const TextDeltaSink& on_delta) override;

  Json request_body(const ModelCall& call) const;

 private:
  std::string model_, api_key_, base_url_;
  std::unique_ptr<HttpClient> client_;
};

// Hosted provider tools need the Responses interface; other routes refuse them.
void refuse_hosted_tools(const ModelCall& call);

}  // namespace yarvel::engine::task_agent
