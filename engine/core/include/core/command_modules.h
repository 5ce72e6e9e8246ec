// The engine modules and engine operations that commands hand work to, found by name when a
// command first needs them. An area that provides one registers it once when the engine module
// loads; a command that needs one nobody registered fails with the interpreter's words for a
// missing module ("No module named 'yarvel_wall_edit'") or operation ("'Engine' object has no
// attribute 'set_robot_pose'"), and the other commands keep working. Engine thread only.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace yarvel::engine::core {

class Engine;

class CommandModules {
 public:
  using Json = nlohmann::ordered_json;
  // A module function: the engine (none where the caller allows it) and the command or the
  // positional arguments the caller converted, in the order the operation takes them.
  using Function = std::function<Json(Engine* engine, const Json& arguments)>;

  // The one table of the process.
  static CommandModules& shared();

  // `module` is the engine module's name, or "Engine" for an engine operation.
  void add(const std::string& module, const std::string& function, Function fn);
  bool has(const std::string& module, const std::string& function) const;
  // Records that the engine module `module` is installed, so that a function it lacks is named
  // as missing from it rather than the module as missing.
  void add_module(const std::string& module);
  // Throws MissingModule / MissingOperation when nothing is registered under the names.
  const Function& get(const std::string& module, const std::string& function) const;
  Json call(const std::string& module, const std::string& function, Engine* engine,
            const Json& arguments) const {
    return get(module, function)(engine, arguments);
  }

 private:
  std::map<std::pair<std::string, std::string>, Function> functions_;
  std::set<std::string> modules_;
};

}  // namespace yarvel::engine::core
