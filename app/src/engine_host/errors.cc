#include "app/engine_host/errors.h"

#include <utility>

#include "app/engine_host/shim_loader.h"

namespace yarvel::app::engine_host {
namespace {

// A text as a quoted literal, with quotes, backslashes and line breaks escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

PythonError::PythonError(std::string type, std::string message, std::string traceback)
    : EngineHostError(type + ": " + message),
      type_(std::move(type)),
      message_(std::move(message)),
      traceback_(std::move(traceback)) {}

PythonError PythonError::fromRecord(yl_py_error& record) {
  std::string type = record.type != nullptr ? record.type : "PythonError";
  std::string message = record.message != nullptr ? record.message : "";
  std::string traceback = record.traceback != nullptr ? record.traceback : type + ": " + message;
  ShimLoader::yl_py_error_clear(&record);
  return PythonError(std::move(type), std::move(message), std::move(traceback));
}

std::string PythonError::rendering() const {
  return "PythonError(type: " + quoted(type_) + ", message: " + quoted(message_) +
         ", traceback: " + quoted(traceback_) + ")";
}

PythonEngineError::PythonEngineError(Kind kind, std::string text, std::optional<PythonError> cause,
                                     std::string missingPath)
    : EngineHostError(std::move(text)),
      kind_(kind),
      cause_(std::move(cause)),
      missingPath_(std::move(missingPath)) {}

PythonEngineError PythonEngineError::startupFailed(PythonError cause) {
  std::string text = "Python failed to start: " + cause.traceback();
  return PythonEngineError(Kind::startupFailed, std::move(text), std::move(cause), {});
}

PythonEngineError PythonEngineError::bundleIncomplete(std::string missingPath) {
  std::string text = "Python stack missing from the app bundle: " + missingPath;
  return PythonEngineError(Kind::bundleIncomplete, std::move(text), std::nullopt,
                           std::move(missingPath));
}

std::string PythonEngineError::rendering() const {
  if (kind_ == Kind::startupFailed)
    return "PythonEngineError.startupFailed(" + cause_->rendering() + ")";
  return "PythonEngineError.bundleIncomplete(" + quoted(missingPath_) + ")";
}

}  // namespace yarvel::app::engine_host
