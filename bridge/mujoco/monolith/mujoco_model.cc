#include "mujoco_model.h"

#include <mutex>
#include <vector>

#include "base/mujoco_vfs.h"
#include "yarvel/engine_log.h"

namespace yarvel::mujoco {

namespace {

constexpr int kErrorBuffer = 1000;
constexpr const char* kStringModelName = "model.xml";

[[noreturn]] void raise_fatal(const char* message) { throw FatalError(message); }

void log_warning(const char* message) {
  engine_log::note("mujoco", std::string("WARNING: ") + message);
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
  install_error_handlers();
  char error[kErrorBuffer] = "";
  mjModel* model = mj_loadXML(path.c_str(), nullptr, error, kErrorBuffer);
  if (model == nullptr) throw ModelLoadError(error[0] != '\0' ? error : "could not load the model");
  return std::make_shared<Model>(model);
}

std::shared_ptr<Model> Model::from_xml_string(const std::string& xml) {
  install_error_handlers();
  const yarvel::MjcfCompileResult compiled = yarvel::compile_mjcf_in_vfs(xml, kStringModelName);
  if (!compiled.stored) {
    throw ModelLoadError("could not hold the model text in MuJoCo's virtual file system");
  }
  if (compiled.model == nullptr) throw ModelLoadError(compiled.error);
  return std::make_shared<Model>(compiled.model);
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
