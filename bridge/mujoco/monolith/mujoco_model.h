// Owners of MuJoCo's model and data, and MuJoCo's fatal errors as C++ exceptions.
#pragma once

#include <mujoco/mujoco.h>

#include <memory>
#include <string>

#include "yarvel/mujoco_errors.h"

namespace yarvel::mujoco {

// Routes mju_error to FatalError and MuJoCo's warnings to the engine log; idempotent.
void install_error_handlers();

// The compiled model; immutable once loaded.
class Model {
 public:
  static std::shared_ptr<Model> from_xml_path(const std::string& path);
  static std::shared_ptr<Model> from_xml_string(const std::string& xml);

  explicit Model(mjModel* model) : model_(model, &mj_deleteModel) {}
  mjModel* get() const { return model_.get(); }

 private:
  std::unique_ptr<mjModel, void (*)(mjModel*)> model_;
};

// Simulation data made for one model, which it keeps alive.
class Data {
 public:
  explicit Data(std::shared_ptr<Model> model);

  mjData* get() const { return data_.get(); }
  const std::shared_ptr<Model>& model() const { return model_; }
  // Throws ModelMismatch when `model` is not the model this data was made for.
  void check_model(const Model& model) const;

 private:
  std::shared_ptr<Model> model_;
  std::unique_ptr<mjData, void (*)(mjData*)> data_;
};

}  // namespace yarvel::mujoco
