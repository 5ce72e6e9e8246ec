/*
 * Compiles MJCF text with MuJoCo entirely from memory. The model text and its assets are copied
 * into one virtual file system, and mj_loadXML then resolves names there. The outcome tells files
 * that could not be stored from text that MuJoCo refused.
 */
#include "base/mujoco_vfs.h"

#include <mujoco/mujoco.h>

#include <cstring>
#include <memory>

namespace yarvel {

namespace {

constexpr int kErrorBuffer = 1000;

bool store(mjVFS* vfs, const std::string& name, const std::string& bytes) {
  // The entry is created at its full size first, then found again by name to fill its bytes.
  if (mj_makeEmptyFileVFS(vfs, name.c_str(), int(bytes.size())) != 0) return false;
  std::memcpy(vfs->filedata[mj_findFileVFS(vfs, name.c_str())], bytes.data(), bytes.size());
  return true;
}

}  // namespace

MjcfCompileResult compile_mjcf_in_vfs(
    const std::string& xml, const std::string& name,
    const std::vector<std::pair<std::string, std::string>>& assets) {
  // mjVFS holds its file names inline (a few MB), so it lives on the heap.
  auto vfs = std::make_unique<mjVFS>();
  mj_defaultVFS(vfs.get());
  // Frees the file system's contents on each return path; being declared after vfs, it runs before
  // the memory holding it is released.
  struct Release {
    mjVFS* vfs;
    ~Release() { mj_deleteVFS(vfs); }
  } release{vfs.get()};
  MjcfCompileResult result;
  result.stored = store(vfs.get(), name, xml);
  for (const auto& [file, bytes] : assets)
    result.stored = result.stored && store(vfs.get(), file, bytes);
  if (!result.stored) return result;
  char error[kErrorBuffer] = "";
  result.model = mj_loadXML(name.c_str(), vfs.get(), error, kErrorBuffer);
  if (result.model == nullptr) result.error = error[0] != '\0' ? error : "could not load the model";
  return result;
}

}  // namespace yarvel
