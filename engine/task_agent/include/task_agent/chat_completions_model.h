#pragma once
// Chat Completions with tools (POST {base}/chat/completions): OpenRouter and every
// OpenAI-compatible endpoint.

#include "task_agent/provider_model.h"

namespace yarvel::engine::task_agent {

class ChatCompletionsModel : public ProviderModel {
 public:
  using ProviderModel::ProviderModel;
  ModelResponse get_response(const ModelCall& call, const TextDeltaSink& on_delta) override;

  Json request_body(const ModelCall& call) const;
};

// Hosted provider tools need the Responses interface; other routes refuse them.
void refuse_hosted_tools(const ModelCall& call);

}  // namespace yarvel::engine::task_agent
