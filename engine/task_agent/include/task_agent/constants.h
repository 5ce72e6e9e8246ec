#pragma once
// Module constants of the task agent runner and the start request keys it shares with the
// application.

#include <cstddef>
#include <map>
#include <string>

namespace yarvel::engine::task_agent {

// Provider addresses. The host names are deployment configuration: each can be replaced for a
// deployment (or a test) through an environment variable read once when the module loads.
struct Endpoints {
  std::string openai_base;  // OPENAI_BASE, YARVEL_OPENAI_BASE
  std::string review_base;  // REVIEW_BASE, YARVEL_REVIEW_BASE
  std::string credit_base;  // CREDIT_BASE, YARVEL_CREDIT_BASE
  // ANY_LLM_PROVIDERS: base URL to provider name; the OpenRouter URL is YARVEL_OPENROUTER_BASE.
  std::map<std::string, std::string> any_llm_providers;
  // Where the "anthropic" route talks, the Anthropic client's default (ANTHROPIC_BASE_URL).
  std::string anthropic_base;

  // The values of this process, made on first use.
  static const Endpoints& module_constants();
  // The address the adapter uses for an ANY_LLM_PROVIDERS provider name.
  std::string any_llm_address(const std::string& provider) const;
};

// Module constants that Python callers read under these names.
inline constexpr std::size_t HISTORY_BYTES = 2097152;
inline constexpr std::size_t DIAGNOSTIC_MAX_BYTES = 4194304;

inline constexpr long kDefaultMaxTurns = 64;

// Start request keys of account-service mode.
inline constexpr const char* kAccountServiceKey = "account_service";
inline constexpr const char* kAccountTaskKey = "account_task";

}  // namespace yarvel::engine::task_agent
