#pragma once
// OpenAI's Responses interface (POST {base}/responses), streamed as server-sent events or
// answered whole.

#include <memory>

#include "task_agent/http_client.h"
#include "task_agent/model.h"

namespace yarvel::engine::task_agent {

class ResponsesModel : public Model {
 public:
  ResponsesModel(std::string model, std::string api_key, std::string base_url,
                 std::unique_ptr<HttpClient> client);
  ModelResponse get_response(const ModelCall& call, const TextDeltaSink& on_delta) override;

  // The request body for `call` (exposed for tests of the wire format).
  Json request_body(const ModelCall& call) const;

 private:
  std::string model_, api_key_, base_url_;
  std::unique_ptr<HttpClient> client_;
};

}  // namespace yarvel::engine::task_agent
