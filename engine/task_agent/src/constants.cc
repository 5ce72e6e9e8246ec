/*
 * Supplies the provider addresses, each a built-in default that an environment variable can
 * replace, and finds an address by provider name.
 */
#include "task_agent/constants.h"

#include <cstdlib>

namespace yarvel::engine::task_agent {
namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A variable set to the empty string counts as unset.
  return value && *value ? value : fallback;
}

}  // namespace

const Endpoints& Endpoints::module_constants() {
  // Built once, on first use; later changes to the environment have no effect.
  static const Endpoints endpoints = [] {
    Endpoints e;
    e.openai_base = env_or("YARVEL_OPENAI_BASE", "https://api.openai.com/v1");
    e.review_base = env_or("YARVEL_REVIEW_BASE", "https://relay.mirecrest.com/v1/review");
    e.credit_base = env_or("YARVEL_CREDIT_BASE", "https://account.mirecrest.com/v1/desktop/ai");
    e.any_llm_providers = {
        {env_or("YARVEL_OPENROUTER_BASE", "https://openrouter.ai/api/v1"), "openrouter"}};
    e.anthropic_base = env_or("ANTHROPIC_BASE_URL", "https://api.anthropic.com");
    return e;
  }();
  return endpoints;
}

std::string Endpoints::any_llm_address(const std::string& provider) const {
  // The first match wins; an unknown name gives an empty string.
  for (const auto& [url, name] : any_llm_providers)
    if (name == provider) return url;
  return {};
}

}  // namespace yarvel::engine::task_agent
