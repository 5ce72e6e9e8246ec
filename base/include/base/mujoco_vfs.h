// MJCF text compiled by MuJoCo from memory: the text and its asset files are written into one
// MuJoCo virtual file system, compiled, and the file system released.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct mjModel_;

namespace yarvel {

struct MjcfCompileResult {
  mjModel_* model = nullptr;  // the caller owns it (mj_deleteModel); null on failure
  // MuJoCo's message when it refused the text; empty when the files did not fit the file system.
  std::string error;
  bool stored = true;  // false: a file could not be held (the file system full, a repeated name)
};

// `name` is the model's file name inside the file system; `assets` are further files (name,
// bytes) that the text refers to.
MjcfCompileResult compile_mjcf_in_vfs(
    const std::string& xml, const std::string& name = "model.xml",
    const std::vector<std::pair<std::string, std::string>>& assets = {});

}  // namespace yarvel
