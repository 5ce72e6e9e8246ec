/*
 * Decides whether a JSON value counts as set by switching on its type tag, and looks up a key in
 * an object before asking the same of its value. Both steps are templates local to this source;
 * the public overloads for the two JSON classes only forward to them, so both classes follow the
 * same rules.
 */
#include "common/json_helpers.h"

namespace yarvel::engine::common {
namespace {

template <class Json>
bool truthy_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.template get<bool>();
    case Json::value_t::number_integer:
      return value.template get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.template get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      // NaN compares unequal to zero and is therefore set, as in the interpreter.
      return value.template get<double>() != 0.0;
    case Json::value_t::string:
      return !value.template get_ref<const typename Json::string_t&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    // Asked of the byte container itself, since nlohmann's empty() is false for a binary value
    // even without bytes.
    case Json::value_t::binary:
      return !value.get_binary().empty();
  }
  return false;
}

template <class Json>
bool is_set_of(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  // The end test must come first: a missing key has no value to dereference.
  return it != obj.end() && truthy_of(*it);
}

}  // namespace

bool truthy(const nlohmann::json& value) { return truthy_of(value); }
bool truthy(const nlohmann::ordered_json& value) { return truthy_of(value); }
bool is_set(const nlohmann::json& obj, std::string_view key) { return is_set_of(obj, key); }
bool is_set(const nlohmann::ordered_json& obj, std::string_view key) { return is_set_of(obj, key); }

}  // namespace yarvel::engine::common
