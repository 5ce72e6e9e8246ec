// What an importer passes, with each value, to a custom attribute's value transformer and to a
// custom frequency's prim filter and row expander: the content being read and where it goes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace usd {
class Prim;
}

namespace rirura {

class ModelBuilder;
struct CustomAttribute;
struct UsdResult;

// An element of an XML robot file as read: its tag, its own attributes in file order and where
// it stands in the file.
struct ImportElement {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string file;
  int line = 0;
};

// A null pointer or an empty optional is a key the importer does not know (it reads as none).
// Everything pointed to lives for the duration of the call only.
struct ImportContext {
  const usd::Prim* prim = nullptr;                // the USD prim being read
  const usd::Prim* physics_scene_prim = nullptr;  // the stage's physics scene
  ModelBuilder* builder = nullptr;                // the builder being filled
  const UsdResult* result = nullptr;              // the USD import's result so far
  const CustomAttribute* attr = nullptr;          // the attribute being filled
  const ImportElement* element = nullptr;         // the MJCF element being read
  std::optional<std::string> actuator_name;       // the MJCF actuator's name
  std::optional<std::string> joint_type;          // the MJCF joint's type
  std::optional<bool> use_degrees;                // whether the MJCF file states angles in degrees
};

}  // namespace rirura
