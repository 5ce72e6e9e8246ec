/*
 * Checks how a request is matched to a provider route, which requests are refused a model, and how
 * a review request's body is adjusted. The tests need no network: they use made-up addresses and
 * look at return values, exceptions and the changed request.
 */
#include "task_agent/model_factory.h"

#include <gtest/gtest.h>

#include "task_agent/errors.h"
#include "task_agent/event_loop.h"

namespace yarvel::engine::task_agent {
namespace {

// The openrouter entry is a table keyed by base address; the router cases below are matched
// against it.
const Endpoints kEndpoints = {"https://api.example/v1",
                              "https://relay.example/v1/review",
                              "https://account.example/v1/desktop/ai",
                              {{"https://router.example/api/v1", "openrouter"}},
                              "https://anthropic.example"};

// Provider and address count together. Anthropic wins even at an OpenAI or router address, while
// gemini at the OpenAI address falls through to the compatible route. A trailing slash is enough
// to miss an exact match.
TEST(RouteFor, ChecksTheRoutesInOrderWithExactBaseUrls) {
  struct Case {
    const char* provider;
    std::string base;
    Route route;
  };
  const Case cases[] = {
      {"openai", kEndpoints.openai_base, Route::openai_responses},
      {"openai", kEndpoints.review_base, Route::openai_responses},
      {"openai", kEndpoints.credit_base, Route::openai_responses},
      {"anthropic", kEndpoints.openai_base, Route::anthropic},
      {"anthropic", "https://router.example/api/v1", Route::anthropic},
      {"openai", "https://router.example/api/v1", Route::any_llm_provider},
      {"openai", "https://router.example/api/v1/", Route::openai_compatible},
      {"gemini", kEndpoints.openai_base, Route::openai_compatible},
      {"openai", "https://api.example/v1/", Route::openai_compatible},
  };
  for (const auto& c : cases)
    EXPECT_EQ(route_for({{"provider", c.provider}, {"base_url", c.base}}, kEndpoints), c.route)
        << c.provider << " " << c.base;
}

TEST(ModelFor, RefusesAccountCredentialsOutsideTheAccountService) {
  EventLoop loop;
  const Json account = {{"model", "m"},
                        {"api_key", "token"},
                        {"base_url", kEndpoints.openai_base},
                        {"provider", "openai"},
                        {kAccountServiceKey, true}};
  try {
    model_for(account, nullptr, kEndpoints, {}, loop);
    // Without this line a request that is accepted would skip the catch block and pass the test.
    ADD_FAILURE() << "accepted";
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "AI account credentials may only be sent to Yarvel's account service.");
  }
  Json anthropic = account;
  // The right address alone is not enough: with another provider the account credentials are still
  // refused.
  anthropic["base_url"] = kEndpoints.credit_base;
  anthropic["provider"] = "anthropic";
  EXPECT_THROW(model_for(anthropic, nullptr, kEndpoints, {}, loop), InvalidValue);
  EXPECT_THROW(model_for({{"model", "m"}, {"api_key", "k"}}, nullptr, kEndpoints, {}, loop),
               MissingKey);
}

TEST(PrepareReviewRequest, DropsOnlyAnEmptyIncludeList) {
  HttpRequest request;
  request.body = R"({"model": "m", "include": [], "stream": true})";
  prepare_review_request(request);
  EXPECT_EQ(request.body, R"({"model":"m","stream":true})");
  // The body is written anew without spaces, 27 bytes, so the length header must follow it.
  EXPECT_EQ(request.headers.get("content-length"), "27");

  const std::string kept = R"({"model": "m", "include": ["reasoning.encrypted_content"]})";
  // Clears the length header set above; otherwise the check that none was added would fail.
  request = {};
  request.body = kept;
  prepare_review_request(request);
  // A list with entries leaves the body as it was, spaces included.
  EXPECT_EQ(request.body, kept);
  EXPECT_FALSE(request.headers.get("content-length"));

  request.body = "not json";
  EXPECT_THROW(prepare_review_request(request), std::exception);
}

}  // namespace
}  // namespace yarvel::engine::task_agent
