// Steps every importer takes the same way.
#pragma once

#include <map>
#include <string>

#include "rirura/sim/model_builder.h"

namespace rirura {

// The rotation that turns the file's up axis into the builder's.
rz::quatf up_rotation(Axis from, Axis to);

// Collapses the builder's fixed joints and renumbers the importer's name maps; names of merged
// bodies and removed joints are dropped.
void collapse_fixed_joints_and_remap(ModelBuilder& builder, std::map<std::string, int>& bodies,
                                     std::map<std::string, int>& joints, bool verbose = false);

// What a builder held before an import, so that a verbose import can say what it added.
struct ImportCounts {
  explicit ImportCounts(const ModelBuilder& builder);
  int bodies, joints, shapes, dofs;
};
// Logs "<file>: imported N bodies, N joints (N DOFs), N shapes" at INFO.
void log_import_summary(const std::string& file, const ImportCounts& before, const ModelBuilder& builder);

}  // namespace rirura
