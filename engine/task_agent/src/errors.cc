/*
 * Turns exceptions into the class names used in logs, and extracts an HTTP status where the error
 * carries one.
 */
#include "task_agent/errors.h"

namespace yarvel::engine::task_agent {

// The status classes of the language-model client, so logs read the same on every route.
std::string HttpStatusError::type_name() const {
  switch (status_) {
    case 400:
      return "BadRequestError";
    case 401:
      return "AuthenticationError";
    case 403:
      return "PermissionDeniedError";
    case 404:
      return "NotFoundError";
    case 409:
      return "ConflictError";
    case 422:
      return "UnprocessableEntityError";
    case 429:
      return "RateLimitError";
    default:
      // 503 gives InternalServerError, while an unlisted 4xx such as 418 gives APIStatusError.
      return status_ >= 500 ? "InternalServerError" : "APIStatusError";
  }
}

std::string exception_type_name(const std::exception& error) {
  // The virtual type_name lets a subclass report its own name, so this test comes before the
  // standard types.
  if (auto* own = dynamic_cast<const TaskAgentError*>(&error)) return own->type_name();
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  return "RuntimeError";
}

std::optional<long> http_status_of(const std::exception& error) {
  // Looks at this error alone; nested causes are left to the caller, as provider_error_message
  // does.
  if (auto* status = dynamic_cast<const HttpStatusError*>(&error)) return status->status_code();
  return std::nullopt;
}

}  // namespace yarvel::engine::task_agent
