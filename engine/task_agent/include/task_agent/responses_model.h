#pragma once
// OpenAI's Responses interface (POST {base}/responses), streamed as server-sent events or
// answered whole.

#include "task_agent/provider_model.h"

namespace yarvel::engine::task_agent {

class ResponsesModel : public ProviderModel {
 public:
  using ProviderModel::ProviderModel;
  ModelResponse get_response(const ModelCall& call, const TextDeltaSink& on_delta) override;

  // The request body for `call` (exposed for tests of the wire format).
  Json request_body(const ModelCall& call) const;
};

}  // namespace yarvel::engine::task_agent
