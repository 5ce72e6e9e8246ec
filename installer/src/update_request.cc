/*
 * Turns an update request's command-line options and JSON document into typed values, and writes
 * the document back out. UpdateArguments::parse first decides whether the arguments ask for an
 * update at all, then accepts exactly three option and value pairs. UpdateRequest::decode reads
 * the fields in a fixed order and throws at the first one that fails. Its helpers treat a missing
 * key, a null and a wrong type alike: the error names the key. The request path is checked for its
 * form but not opened here.
 */
#include "installer/update_request.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "installer/errors.h"
#include "installer/records.h"

namespace yarvel::installer {
namespace {

using nlohmann::json;

// Checking the range before the cast means 2147483648 gives an empty result instead of wrapping to
// a negative number.
std::optional<int32_t> signed32(const std::string& text) {
  auto value = decimalInteger(text);
  if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(*value);
}

[[noreturn]] void keyError(const char* key) {
  throw std::runtime_error(std::string("The data couldn't be read because the value for \"") + key +
                           "\" is missing or has the wrong type.");
}

// The reference points into doc, so doc must outlive it.
const json& required(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) keyError(key);
  return *it;
}

std::string text(const json& doc, const char* key) {
  const json& v = required(doc, key);
  if (!v.is_string()) keyError(key);
  return v.get<std::string>();
}

}  // namespace

std::optional<UpdateArguments> UpdateArguments::parse(const std::vector<std::string>& arguments) {
  const std::string names[] = {"--update-app", "--parent-pid", "--request"};
  bool present = false;
  // One of the names anywhere is enough, so a partial set such as "--update-app /a" throws below
  // instead of passing as no update request.
  for (const auto& a : arguments)
    for (const auto& n : names)
      if (a == n) present = true;
  if (!present) return std::nullopt;
  if (arguments.size() != 6)
    throw InstallerFailure("The update request arguments are incomplete. Start the update from Yarvel again.");
  std::optional<std::string> app, pid, request;
  // Pairs may come in any order. Six arguments with no slot filled twice leave all three filled,
  // which is what makes the dereferences after the loop valid.
  for (size_t i = 0; i < 6; i += 2) {
    const std::string& option = arguments[i];
    std::optional<std::string>* slot = option == names[0]   ? &app
                                       : option == names[1] ? &pid
                                       : option == names[2] ? &request
                                                            : nullptr;
    if (!slot || *slot) throw InstallerFailure("The update request arguments are invalid.");
    *slot = arguments[i + 1];
  }
  const char* invalid = "The update request has an invalid app path or process identifier.";
  if (app->empty() || (*app)[0] != '/') throw InstallerFailure(invalid);
  if (request->empty() || (*request)[0] != '/') throw InstallerFailure(invalid);
  auto number = signed32(*pid);
  // Process 1 is init, and zero or a negative number means a process group to calls such as kill,
  // so none of them can name an ordinary parent.
  if (!number || *number < 2) throw InstallerFailure(invalid);
  return UpdateArguments{*app, *number, *request};
}

UpdateRequest UpdateRequest::decode(const std::string& bytes) {
  json doc = json::parse(bytes);
  // Malformed text has already thrown inside json::parse; this catches well-formed JSON that is
  // not an object, such as [].
  if (!doc.is_object()) throw std::runtime_error("The data couldn't be read because it isn't in the correct format.");
  UpdateRequest r;
  const json& schema = required(doc, "schema");
  // The parser stores 1.0 as a float, so it is refused here. Which schema numbers are supported is
  // not decided in this function.
  if (!schema.is_number_integer()) keyError("schema");
  r.schema = schema.get<long long>();
  r.nonce = text(doc, "nonce");
  const json& created = required(doc, "created_at");
  if (!created.is_number()) keyError("created_at");
  r.created_at = created.get<double>();
  r.app_path = text(doc, "app_path");
  const json& pid = required(doc, "parent_pid");
  if (!pid.is_number_integer() || pid.get<long long>() < std::numeric_limits<int32_t>::min() ||
      pid.get<long long>() > std::numeric_limits<int32_t>::max())
    keyError("parent_pid");
  r.parent_pid = static_cast<int32_t>(pid.get<long long>());
  for (auto [key, slot] : {std::pair{"parent_start_seconds", &r.parent_start_seconds},
                           std::pair{"parent_start_microseconds", &r.parent_start_microseconds}}) {
    const json& v = required(doc, key);
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<long long>() >= 0)) keyError(key);
    *slot = v.get<uint64_t>();
  }
  r.current_build = text(doc, "current_build");
  r.target_build = text(doc, "target_build");
  r.target_release = text(doc, "target_release");
  return r;
}

std::string UpdateRequest::encode() const {
  // ordered_json keeps the order of the assignments below, where plain json would sort the keys.
  nlohmann::ordered_json doc;
  doc["schema"] = schema;
  doc["nonce"] = nonce;
  doc["created_at"] = created_at;
  doc["app_path"] = app_path;
  doc["parent_pid"] = parent_pid;
  doc["parent_start_seconds"] = parent_start_seconds;
  doc["parent_start_microseconds"] = parent_start_microseconds;
  doc["current_build"] = current_build;
  doc["target_build"] = target_build;
  doc["target_release"] = target_release;
  return doc.dump();
}

}  // namespace yarvel::installer
