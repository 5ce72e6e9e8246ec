#include "mujoco_model.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "yarvel/engine_log.h"

namespace yarvel::mujoco {

namespace {

constexpr int kErrorBuffer = 1000;
constexpr const char* kStringModelName = "model.xml";

[[noreturn]] void raise_fatal(const char* message) { throw FatalError(message); }

void log_warning(const char* message) {
  engine_log::note("mujoco", std::string("WARNING: ") + message);
}

std::shared_ptr<Model> load(const char* filename, const mjVFS* vfs) {
  install_error_handlers();
  char error[kErrorBuffer] = "";
  mjModel* model = mj_loadXML(filename, vfs, error, kErrorBuffer);
  if (model == nullptr) throw ModelLoadError(error[0] != '\0' ? error : "could not load the model");
  return std::make_shared<Model>(model);
}

}  // namespace

void install_error_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    mju_user_error = &raise_fatal;
    mju_user_warning = &log_warning;
  });
}

std::shared_ptr<Model> Model::from_xml_path(const std::string& path) {
  return load(path.c_str(), nullptr);
}

std::shared_ptr<Model> Model::from_xml_string(const std::string& xml) {
  // mjVFS holds its file names inline (about 2 MB), so it lives on the heap.
  auto vfs = std::make_unique<mjVFS>();
  mj_defaultVFS(vfs.get());
  if (mj_makeEmptyFileVFS(vfs.get(), kStringModelName, static_cast<int>(xml.size())) != 0) {
    throw ModelLoadError("could not hold the model text in MuJoCo's virtual file system");
  }
  int index = mj_findFileVFS(vfs.get(), kStringModelName);
  memcpy(vfs->filedata[index], xml.data(), xml.size());
  struct Release {
    mjVFS* vfs;
    ~Release() { mj_deleteVFS(vfs); }
  } release{vfs.get()};
  return load(kStringModelName, vfs.get());
}

Data::Data(std::shared_ptr<Model> model)
    : model_(std::move(model)), data_(nullptr, &mj_deleteData) {
  install_error_handlers();
  data_.reset(mj_makeData(model_->get()));
  if (!data_) throw FatalError("could not allocate mjData");
}

void Data::check_model(const Model& model) const {
  if (&model != model_.get()) throw ModelMismatch("MjData was made for a different MjModel");
}

}  // namespace yarvel::mujoco
