#pragma once
// Example exchanges of each provider protocol, as the providers document them, for the fake
// provider to replay.

#include <string>
#include <vector>

#include "fake_provider.h"

namespace yarvel::engine::task_agent::testing {

// OpenAI Responses: a streamed answer in `pieces`, a streamed function call, a whole response.
FakeReply responses_text_stream(const std::string& id, const std::vector<std::string>& pieces);
FakeReply responses_tool_stream(const std::string& id, const std::string& call_id,
                                const std::string& name, const std::string& arguments);
FakeReply responses_text_json(const std::string& id, const std::string& text);

// Chat Completions.
FakeReply chat_text_stream(const std::vector<std::string>& pieces);
FakeReply chat_tool_stream(const std::string& call_id, const std::string& name,
                           const std::string& arguments);

// Anthropic Messages.
FakeReply anthropic_text_stream(const std::vector<std::string>& pieces);
FakeReply anthropic_tool_stream(const std::string& call_id, const std::string& name,
                                const std::string& arguments);

}  // namespace yarvel::engine::task_agent::testing
