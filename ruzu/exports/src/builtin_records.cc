#include "ruzu/exports/builtin_records.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "ruzu/errors.h"
#include "ruzu/exports/type_strings.h"

namespace rz::exports {

namespace {

std::string trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

std::string param_name(size_t index) {
  std::string name(1, static_cast<char>('a' + index % 26));
  if (index >= 26) name += std::to_string(index / 26);
  return name;
}

// The placeholder naming the scalars a templated key is exported for.
std::string placeholder_of(const std::map<std::string, std::vector<std::string>>& by_scalar) {
  const auto all_in = [&](const std::vector<std::string>& family) {
    return std::all_of(by_scalar.begin(), by_scalar.end(), [&](const auto& entry) {
      return std::find(family.begin(), family.end(), entry.first) != family.end();
    });
  };
  if (all_in(float_types())) return "Float";
  if (all_in(int_types())) return "Int";
  return "Scalar";
}

}  // namespace

BuiltinRegistry parse_builtin_table(const std::string& text) {
  BuiltinRegistry registry;
  std::istringstream lines(text);
  std::string raw;
  int number = 0;
  const auto builtin_of = [&](const std::string& key) -> Builtin& {
    for (Builtin& b : registry)
      if (b.key == key) return b;
    registry.push_back(Builtin{key, false, {}});
    return registry.back();
  };
  while (std::getline(lines, raw)) {
    ++number;
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    const size_t arrow = line.find("->", close == std::string::npos ? 0 : close);
    if (open == std::string::npos || close == std::string::npos || close < open ||
        arrow == std::string::npos) {
      throw InvalidValue("Cannot read line " + std::to_string(number) +
                         " of the built-in table: '" + line + "'");
    }
    std::string head = trim(std::string_view(line).substr(0, open));
    std::optional<std::string> scalar;
    if (const size_t lt = head.find('<'); lt != std::string::npos) {
      scalar = head.substr(lt + 1, head.size() - lt - 2);
      head = head.substr(0, lt);
    }
    const std::vector<std::string> params =
        split_type_list(std::string_view(line).substr(open + 1, close - open - 1));
    const std::vector<std::string> results =
        split_type_list(std::string_view(line).substr(arrow + 2));
    Builtin& builtin = builtin_of(head);
    if (scalar) {
      // One overload for every accepted scalar of a templated key.
      auto templated =
          std::find_if(builtin.overloads.begin(), builtin.overloads.end(),
                       [](const BuiltinOverload& o) { return !o.results_by_scalar.empty(); });
      if (templated == builtin.overloads.end()) {
        BuiltinOverload o;
        o.key = head;
        o.export_args = std::vector<std::string>{};
        builtin.overloads.push_back(std::move(o));
        templated = std::prev(builtin.overloads.end());
      }
      templated->results_by_scalar[*scalar] = results;
      continue;
    }
    BuiltinOverload o;
    o.key = head;
    for (size_t i = 0; i < params.size(); ++i) o.inputs.push_back(Param{param_name(i), params[i]});
    o.results = results;
    builtin.overloads.push_back(std::move(o));
  }
  for (Builtin& b : registry) {
    for (BuiltinOverload& o : b.overloads) {
      if (o.results_by_scalar.empty()) continue;
      o.inputs = {Param{"dtype", placeholder_of(o.results_by_scalar)}};
      const auto by_default = o.results_by_scalar.find("float32");
      o.results = by_default != o.results_by_scalar.end() ? by_default->second
                                                          : o.results_by_scalar.begin()->second;
    }
  }
  return registry;
}

BuiltinRegistry read_builtin_table(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw NotFound("Cannot open the built-in table " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return parse_builtin_table(text.str());
}

const BuiltinRegistry& builtin_registry() {
  static const BuiltinRegistry kRegistry = parse_builtin_table(builtin_table_text());
  return kRegistry;
}

}  // namespace rz::exports
