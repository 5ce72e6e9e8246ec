/*
 * Detects physical parameters that have drifted from a calibrated snapshot. calibrated_params
 * copies the listed arrays to host memory as doubles, under keys prefixed "model." or "mj_model.";
 * physical_changes later reads the same arrays through the same helpers and compares them row by
 * row. Changed model rows are traced to robots through their index ranges and described, while
 * MuJoCo rows are only counted. The snapshot must be taken while the values are still the
 * calibrated ones.
 */
#include "core/physical_changes.h"

#include <mujoco/mujoco.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "ruzu/runtime.h"

namespace yarvel::engine::core {

using Json = nlohmann::ordered_json;

namespace {

// Converts every element type to double, so one comparison serves floats, integers and flags.
template <class T>
void widen(const void* data, size_t n, std::vector<double>& out) {
  const T* p = static_cast<const T*>(data);
  for (size_t i = 0; i < n; ++i) out.push_back(double(p[i]));
}

// A device array as a host copy, or none for an array without device.
std::optional<HostArray> host_copy(const rz::array_base& a) {
  if (!a.has_device()) return std::nullopt;
  // Waits for work queued on the device, so the copy holds finished values.
  a.device().synchronize();
  // widen walks a plain pointer, so the array has to be on the CPU and without gaps between
  // elements.
  const rz::array_base dense = a.to(rz::runtime().cpu_device()).contiguous();
  const rz::DType& t = dense.dtype();
  HostArray out;
  for (int d = 0; d < dense.ndim(); ++d) out.shape.push_back(dense.shape()[d]);
  // Element dimensions are added after the array's own: 10 elements with 3 rows and no columns
  // give shape [10, 3] and 30 values. A type that reports no components counts as one.
  if (t.rows > 0) out.shape.push_back(t.rows);
  if (t.cols > 0) out.shape.push_back(t.cols);
  const size_t n = size_t(dense.size()) * size_t(std::max(t.components, 1));
  out.values.reserve(n);
  const std::string& s = t.scalar;
  if (s == "float32") widen<float>(dense.ptr(), n, out.values);
  else if (s == "float64") widen<double>(dense.ptr(), n, out.values);
  else if (s == "int32") widen<int32_t>(dense.ptr(), n, out.values);
  else if (s == "int64") widen<int64_t>(dense.ptr(), n, out.values);
  else if (s == "uint8") widen<uint8_t>(dense.ptr(), n, out.values);
  else if (s == "bool") widen<bool>(dense.ptr(), n, out.values);
  else throw std::invalid_argument("cannot compare an array of " + t.name);
  return out;
}

std::optional<HostArray> model_array(const rirura::Model& model, const std::string& name) {
  return model.has_attribute(name) ? host_copy(model.attribute(name)) : std::nullopt;
}

// A field with one column gets a one-dimensional shape: 5 geoms with 3 columns give [5, 3], with 1
// column [5].
template <class T>
HostArray mj_field(const T* data, int rows, int cols) {
  HostArray out;
  out.shape = cols > 1 ? std::vector<int64_t>{rows, cols} : std::vector<int64_t>{rows};
  widen<T>(data, size_t(rows) * size_t(cols), out.values);
  return out;
}

// The MuJoCo model's field of that name, none for a field this MuJoCo does not have.
std::optional<HostArray> mj_array(const mjModel* m, const std::string& name) {
  if (name == "geom_friction") return mj_field(m->geom_friction, m->ngeom, 3);
  if (name == "geom_solimp") return mj_field(m->geom_solimp, m->ngeom, mjNIMP);
  if (name == "geom_solref") return mj_field(m->geom_solref, m->ngeom, mjNREF);
  if (name == "geom_margin") return mj_field(m->geom_margin, m->ngeom, 1);
  if (name == "geom_priority") return mj_field(m->geom_priority, m->ngeom, 1);
  if (name == "actuator_gainprm") return mj_field(m->actuator_gainprm, m->nu, mjNGAIN);
  if (name == "actuator_biasprm") return mj_field(m->actuator_biasprm, m->nu, mjNBIAS);
  if (name == "actuator_forcerange") return mj_field(m->actuator_forcerange, m->nu, 2);
  if (name == "dof_armature") return mj_field(m->dof_armature, m->nv, 1);
  if (name == "dof_damping") return mj_field(m->dof_damping, m->nv, 1);
  if (name == "body_mass") return mj_field(m->body_mass, m->nbody, 1);
  if (name == "eq_solref") return mj_field(m->eq_solref, m->neq, mjNREF);
  if (name == "eq_solimp") return mj_field(m->eq_solimp, m->neq, mjNIMP);
  return std::nullopt;
}

// NaN matches only NaN, and an infinity only one of the same sign. Otherwise the tolerance follows
// the calibrated value: about 0.001 for 100, but just 1e-9 for 0, so the order of the arguments
// matters.
bool unchanged(double current, double calibrated) {
  if (std::isnan(current) || std::isnan(calibrated)) return std::isnan(current) && std::isnan(calibrated);
  if (std::isinf(current) || std::isinf(calibrated)) return current == calibrated;
  return std::fabs(current - calibrated) <= 1e-9 + 1e-5 * std::fabs(calibrated);
}

std::string g4(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4g", v);
  return text;
}

// Throws for a name that CAL_MODEL lacks. Keys that calibrated_params prefixes with "model." come
// from that table, so they are found.
std::string kind_of(const std::string& name) {
  for (const auto& [n, kind] : CAL_MODEL)
    if (n == name) return std::string(kind);
  throw std::out_of_range(name);
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

}  // namespace

// An array that can't be read gets no entry, and a null mj_model leaves out the MuJoCo part, so
// the list may be shorter than the two tables.
CalibratedParams calibrated_params(const rirura::Model& model, const mjModel_* mj_model) {
  CalibratedParams out;
  for (const auto& [name, kind] : CAL_MODEL)
    if (auto a = model_array(model, std::string(name))) out.emplace_back("model." + std::string(name), *a);
  if (!mj_model) return out;
  for (std::string_view name : CAL_MJ)
    if (auto a = mj_array(mj_model, std::string(name))) out.emplace_back("mj_model." + std::string(name), *a);
  return out;
}

std::vector<std::string> physical_changes(const CalibratedParams& calibrated,
                                          const rirura::Model& model, const mjModel_* mj_model,
                                          const Json& robots) {
  std::vector<std::string> report;
  if (calibrated.empty()) return report;
  // Maps a kind and index to a robot's name. Ranges are half open: dofs [7, 14] claim 7 to 13. If
  // ranges overlap, the later robot wins.
  std::map<std::pair<std::string, int64_t>, std::string> owner;
  for (const Json& r : robots)
    for (const char* kind : {"dofs", "bodies", "shapes"}) {
      const Json& range = r.at("ranges").at(kind);
      for (int64_t i = range.at(0).get<int64_t>(); i < range.at(1).get<int64_t>(); ++i)
        owner[{kind, i}] = r.at("name").get<std::string>();
    }
  // Filled at the first changed dof array and reused, so a run without such changes never reads
  // the dof names.
  std::optional<std::map<int64_t, std::string>> dof_labels;

  for (const auto& [key, cal] : calibrated) {
    // Splits at the first dot: "mj_model.body_mass" gives "mj_model" and "body_mass".
    const size_t dot = key.find('.');
    const std::string source = key.substr(0, dot), name = key.substr(dot + 1);
    std::optional<HostArray> cur;
    if (source == "model") cur = model_array(model, name);
    else if (mj_model) cur = mj_array(mj_model, name);
    // An array that was in the snapshot but can't be read now is passed over without a line.
    if (!cur) continue;
    // Has to come before the comparison, which indexes both value lists with the calibrated shape.
    if (cur->shape != cal.shape) {
      report.push_back(key + " was resized");
      continue;
    }
    // The first dimension counts rows and the rest is flattened: shape [10, 3] has 10 rows of 3
    // values. An array without dimensions is one row, and zero rows must not reach the division.
    const size_t rows = cal.shape.empty() ? 1 : size_t(cal.shape[0]);
    const size_t per = rows ? cal.values.size() / rows : 0;
    std::vector<int64_t> changed;
    // The break records a row once however many of its values differ, so changed holds ascending,
    // distinct indices.
    for (size_t e = 0; e < rows; ++e)
      for (size_t k = 0; k < per; ++k)
        if (!unchanged(cur->values[e * per + k], cal.values[e * per + k])) {
          changed.push_back(int64_t(e));
          break;
        }
    if (changed.empty()) continue;
    // The owner map uses the model's indices, so MuJoCo rows are not looked up in it.
    if (source != "model") {
      report.push_back("MuJoCo " + name + " changed (" + std::to_string(changed.size()) + " entries)");
      continue;
    }
    const std::string kind = kind_of(name);
    std::set<std::string> owners;
    for (int64_t i : changed)
      if (auto o = owner.find({kind, i}); o != owner.end()) owners.insert(o->second);
    // Changes to rows that belong to no robot, such as a loose object's shape, are not reported.
    if (owners.empty()) continue;
    std::vector<std::string> entries;
    // Lists at most four rows; " ..." marks that there were more.
    for (size_t n = 0; n < changed.size() && n < 4; ++n) {
      const int64_t i = changed[n];
      if (kind == "dofs") {
        if (!dof_labels) {
          dof_labels.emplace();
          for (const Json& r : robots) {
            // The two lists are paired by position and the shorter one ends the pairing; a dof
            // left without a label is shown by its number.
            const Json &qd = r.at("qd_index"), &names = r.at("ranges").at("dof_names");
            for (size_t k = 0; k < qd.size() && k < names.size(); ++k)
              (*dof_labels)[qd[k].get<int64_t>()] =
                  r.at("name").get<std::string>() + "." + names[k].get<std::string>();
          }
        }
        auto label = dof_labels->find(i);
        entries.push_back((label != dof_labels->end() ? label->second : std::to_string(i)) + ": " +
                          g4(cal.values[size_t(i) * per]) + " -> " + g4(cur->values[size_t(i) * per]));
      } else {
        entries.push_back(std::string(kind == "bodies" ? "body" : "shape") + " " + std::to_string(i));
      }
    }
    report.push_back(name + " changed on " + join(std::vector<std::string>(owners.begin(), owners.end()), ", ") + " (" +
                     join(entries, "; ") + (changed.size() > 4 ? " ..." : "") + ")");
  }
  // The advice is added only after a real change, so an empty result means there was nothing to
  // report.
  if (!report.empty())
    report.push_back(
        "these differ from the calibrated values (the real hardware's: grippers.json, arm gains); "
        "they last until the scene is rebuilt. To change the grip, use sim.op('set_grip', robot=..., "
        "force=N, speed=m/s) within the gripper's spec (get_scene_state robots[].gripper)");
  return report;
}

}  // namespace yarvel::engine::core
