#pragma once
// Descriptions of an upload's candidate main files for the upload diagnosis; they write nothing.

#include <functional>
#include <stdexcept>
#include <string>

#include "import/archive.h"

namespace yarvel::engine::import {

// Opening, default prim, top-level prims, units, dependencies, prim counts and size of a USD file.
Json usd_summary(const std::string& path);
// A URDF or MJCF file as the upload scans see it, or why it is neither (in "error").
Json xml_summary(const std::string& folder, const std::string& rel);
// usd_summary for a USD extension (any case), xml_summary otherwise.
Json file_summary(const std::string& folder, const std::string& rel);

// A failure of a diagnosis step other than a RobotImportError, carrying the type name the user
// sees before its message (for example a Python exception raised by the inspection).
class StepFailure : public std::runtime_error {
 public:
  StepFailure(std::string type_name, const std::string& message)
      : std::runtime_error(message), type_name_(std::move(type_name)) {}
  const std::string& type_name() const { return type_name_; }

 private:
  std::string type_name_;
};

// The upload checks a diagnosis runs, given as calls: they take and return request objects.
struct DiagnosisSteps {
  std::function<Json(const Json&)> inspect;
  std::function<Json(const Json&)> analyze;
};
// A dry run of the upload checks that reports how far they got instead of failing.
Json diagnose(const Json& arg, const DiagnosisSteps& steps);

}  // namespace yarvel::engine::import
