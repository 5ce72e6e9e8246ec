#pragma once
// Anthropic's Messages interface (POST {base}/v1/messages) for the "anthropic" route.

#include "task_agent/provider_model.h"

namespace yarvel::engine::task_agent {

class AnthropicModel : public ProviderModel {
 public:
  static constexpr int kMaxTokens = 4096;

  using ProviderModel::ProviderModel;
  ModelResponse get_response(const ModelCall& call, const TextDeltaSink& on_delta) override;

  Json request_body(const ModelCall& call) const;
};

}  // namespace yarvel::engine::task_agent
