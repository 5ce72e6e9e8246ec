/*
 * Looks up functions by a pair of module and function names, so command code can call operations
 * registered elsewhere. A failed lookup becomes an error whose text tells an unknown name from an
 * unknown module. The table is shared by the whole process.
 */
#include "core/command_modules.h"

#include "core/command_errors.h"

namespace yarvel::engine::core {

CommandModules& CommandModules::shared() {
  static CommandModules table;
  return table;
}

void CommandModules::add(const std::string& module, const std::string& function, Function fn) {
  // Registering the same pair again replaces the earlier function.
  functions_[{module, function}] = std::move(fn);
}

void CommandModules::add_module(const std::string& module) { modules_.insert(module); }

bool CommandModules::has(const std::string& module, const std::string& function) const {
  return functions_.count({module, function}) > 0;
}

const CommandModules::Function& CommandModules::get(const std::string& module,
                                                     const std::string& function) const {
  auto it = functions_.find({module, function});
  if (it != functions_.end()) return it->second;
  if (module == "Engine")
    throw MissingOperation("'Engine' object has no attribute '" + function + "'");
  bool installed = modules_.count(module) > 0;
  // One registered function is enough to count its module as installed, even without add_module.
  for (const auto& [key, fn] : functions_) installed = installed || key.first == module;
  if (installed) throw MissingModule("cannot import name '" + function + "' from '" + module + "'");
  throw MissingModule("No module named '" + module + "'");
}

}  // namespace yarvel::engine::core
