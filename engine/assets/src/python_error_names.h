#pragma once
// The interpreter's name of the exception kind a C++ failure reaches Python as, for log lines
// that quote it.

#include <exception>
#include <string>

#include "assets/errors.h"
#include "ruzu/errors.h"

namespace yarvel::engine::assets {

inline std::string python_error_name(const std::exception& e) {
  if (dynamic_cast<const rz::InvalidValue*>(&e) || dynamic_cast<const InvalidAsset*>(&e)) return "ValueError";
  if (dynamic_cast<const rz::WrongType*>(&e)) return "TypeError";
  if (dynamic_cast<const rz::NotFound*>(&e) || dynamic_cast<const MissingKey*>(&e)) return "KeyError";
  if (dynamic_cast<const rz::NotSupported*>(&e)) return "NotImplementedError";
  if (dynamic_cast<const FileSystemError*>(&e)) return "OSError";
  return "RuntimeError";
}

}  // namespace yarvel::engine::assets
