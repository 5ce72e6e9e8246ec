#pragma once
// Failures of the worlds beyond MuJoCoWorld's load and step errors; each carries the sentence shown.

#include <stdexcept>
#include <string>

namespace yarvel::app::world {

// A file of a scene folder could not be read; the text names the file and the reason.
class WorldFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace yarvel::app::world
