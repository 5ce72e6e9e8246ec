/*
 * Helpers for reading and building provider messages: they flatten content into text and image
 * parts, join output text, build addresses and parse JSON.
 */
#include "task_agent/model.h"

#include "task_agent/errors.h"

namespace yarvel::engine::task_agent {

std::vector<ContentPart> content_parts(const Json& content) {
  std::vector<ContentPart> parts;
  // A plain string counts as one text part. In an array, entries of other types or without a
  // string value are skipped, and any other content gives an empty list.
  if (content.is_string()) {
    parts.push_back({ContentPart::Kind::text, content.get<std::string>()});
    return parts;
  }
  if (!content.is_array()) return parts;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    const std::string type = part.value("type", "");
    if ((type == "input_text" || type == "output_text" || type == "text") &&
        part.contains("text") && part["text"].is_string()) {
      parts.push_back({ContentPart::Kind::text, part["text"].get<std::string>()});
    } else if (type == "input_image" && part.contains("image_url") &&
               part["image_url"].is_string()) {
      parts.push_back({ContentPart::Kind::image, part["image_url"].get<std::string>()});
    }
  }
  return parts;
}

std::string output_text(const std::vector<Json>& output) {
  std::string text;
  for (const auto& item : output) {
    if (!item.is_object() || item.value("type", "") != "message") continue;
    // A missing content becomes null, which yields no parts. Texts are joined without a separator.
    for (const auto& part : content_parts(item.value("content", Json())))
      if (part.kind == ContentPart::Kind::text) text += part.value;
  }
  return text;
}

std::string join_url(const std::string& base, const std::string& path) {
  // "a/v1//" with "responses" gives "a/v1/responses"; path must not start with a slash itself.
  std::string out = base;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out + "/" + path;
}

Json parse_provider_json(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& error) {
    // Rethrown as the agent's own error type, keeping the parser's message.
    throw MalformedResponseError(std::string("the provider sent malformed JSON: ") + error.what());
  }
}

}  // namespace yarvel::engine::task_agent
