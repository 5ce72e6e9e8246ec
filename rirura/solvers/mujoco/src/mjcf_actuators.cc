// The "mujoco:actuator" rows with directly given controls as MuJoCo <general> actuators on
// joints, tendons, sites, bodies and slider-cranks. Rows driven by joint targets are the joint
// drives' actuators; rows of other worlds are left to those worlds.
#include <algorithm>

#include "mjcf_writer.h"
#include "rirura/sim/builder_log.h"

namespace rirura::mjcf {

namespace {

// Carries the debug-level messages for rows dropped because their target has no counterpart in the
// export or their transmission type is not handled. Rows with an unresolvable target or a feature
// MuJoCo 2.2.2 lacks go through warn instead.
void diagnostic(const std::string& text) { builder_log(rz::LogLevel::DEBUG, text); }

}  // namespace

// Builds one element per usable row, then reorders the elements and appends them with their map
// entries. It reads joint_names_, site_names_, tendon_names_ and the joint maps in out_, so it has
// to run after the body tree and the tendons are written. write() also calls it after
// write_drive_actuators, because the position of an entry in the actuator maps must equal MuJoCo's
// actuator index.
void Writer::write_custom_actuators(std::ostringstream& section) {
  const int64_t count = mujoco_row_count(model_, "actuator");
  const AttrValues trnid = mujoco_attribute(model_, "actuator_trnid");
  if (count == 0 || !trnid.present) return;
  const AttrValues trntype = mujoco_attribute(model_, "actuator_trntype");
  const AttrValues source = mujoco_attribute(model_, "ctrl_source");
  const AttrValues ctrl_type = mujoco_attribute(model_, "ctrl_type");
  const AttrValues world = mujoco_attribute(model_, "actuator_world");
  const std::vector<std::string>* target_labels = mujoco_texts(model_, "actuator_target_label");
  const std::vector<std::string>* dof_labels = mujoco_texts(model_, "joint_dof_label");
  const std::vector<std::string>* tendon_labels = mujoco_texts(model_, "tendon_label");
  std::map<std::string, std::string> site_by_label;
  for (int32_t s = 0; s < model_.shape_count; ++s) {
    // A shape has an entry in site_names_ only once it was exported as a site. The key is the
    // model's own label, the value the unique exported name; if two sites share a label, the later
    // shape replaces the earlier one.
    if (!site_names_[size_t(s)].empty() && size_t(s) < model_.shape_label.size()) {
      site_by_label[model_.shape_label[size_t(s)]] = site_names_[size_t(s)];
    }
  }
  auto attr = [&](const char* name) { return mujoco_attribute(model_, name); };
  const AttrValues gainprm = attr("actuator_gainprm"), biasprm = attr("actuator_biasprm"),
                   dynprm = attr("actuator_dynprm"), gear = attr("actuator_gear"),
                   cranklength = attr("actuator_cranklength"), damping = attr("actuator_damping"),
                   dampingpoly = attr("actuator_dampingpoly"), armature = attr("actuator_armature"),
                   has_ctrlrange = attr("actuator_has_ctrlrange"),
                   ctrlrange = attr("actuator_ctrlrange"),
                   ctrllimited = attr("actuator_ctrllimited"),
                   has_forcerange = attr("actuator_has_forcerange"),
                   forcerange = attr("actuator_forcerange"),
                   forcelimited = attr("actuator_forcelimited"),
                   has_actrange = attr("actuator_has_actrange"),
                   actrange = attr("actuator_actrange"), actlimited = attr("actuator_actlimited"),
                   lengthrange = attr("actuator_lengthrange"), actearly = attr("actuator_actearly"),
                   actdim = attr("actuator_actdim"), dyntype = attr("actuator_dyntype"),
                   gaintype = attr("actuator_gaintype"), biastype = attr("actuator_biastype");
  // MuJoCo's joint of each physics DOF (its first MuJoCo joint for a ball joint's DOFs).
  std::vector<int32_t> dof_joint(size_t(model_.joint_dof_count), -1);
  // The joint maps hold one entry per MuJoCo joint, so the DOFs of an entry run up to the next
  // entry of the same joint or to that joint's end. A D6 with DOFs 6 to 8 has three entries
  // covering 6, 7 and 8; a ball starting at DOF 9 has one entry covering 9, 10 and 11. DOFs that
  // got no MuJoCo joint keep -1.
  for (size_t mj = 0; mj < out_.mjc_jnt_to_rirura_jnt.size(); ++mj) {
    const int32_t j = out_.mjc_jnt_to_rirura_jnt[mj];
    const int32_t d0 = out_.mjc_jnt_to_rirura_dof[mj];
    const int32_t d1 =
        mj + 1 < out_.mjc_jnt_to_rirura_jnt.size() && out_.mjc_jnt_to_rirura_jnt[mj + 1] == j
            ? out_.mjc_jnt_to_rirura_dof[mj + 1]
            : s_.qd_start[size_t(j) + 1];
    for (int32_t d = d0; d < d1 && d < int32_t(dof_joint.size()); ++d)
      dof_joint[size_t(d)] = int32_t(mj);
  }
  std::vector<std::string> mjc_joint_names;
  for (size_t mj = 0; mj < out_.mjc_jnt_to_rirura_jnt.size(); ++mj) {
    const int32_t j = out_.mjc_jnt_to_rirura_jnt[mj];
    const int32_t axis = out_.mjc_jnt_to_rirura_dof[mj] - s_.qd_start[size_t(j)];
    const auto& names = joint_names_[size_t(j)];
    // joint_names_ holds one name per written MuJoCo joint, so a D6 picks its name by axis.
    // write_joint stores a name together with each map entry, hence the list is not empty here and
    // size() - 1 cannot wrap.
    mjc_joint_names.push_back(names[std::min(size_t(axis), names.size() - 1)]);
  }
  // These tables are indexed by the row's type numbers. Dynamics 3 shares the "filter" text, and
  // the empty strings at dynamics 5, gain 3 and bias 3 must not be reached: the checks further
  // down drop such rows before the lookup.
  static const char* kDyn[] = {"none", "integrator", "filter", "filter", "muscle", "", "user"};
  static const char* kGain[] = {"fixed", "affine", "muscle", "", "user"};
  static const char* kBias[] = {"none", "affine", "muscle", "", "user"};
  // An element is kept as text together with its row, so that sorting by activation state moves
  // both and the maps can be filled from the final order.
  struct Written {
    std::string text;
    int32_t row;
    bool stateful;
  };
  std::vector<Written> written;
  for (int64_t row = 0; row < count; ++row) {
    const size_t i = size_t(row);
    const std::string rs = std::to_string(row);
    // Rows of world 0 and global rows (negative) belong to the template; a positive world is a
    // repetition of it.
    if (world.present && world.integer(i) > 0) continue;
    // Joint-target rows only shape the drive actuators of their DOF (write_drive_actuators).
    if (source.present && source.integer(i) == int64_t(mujoco::CtrlSource::JOINT_TARGET)) continue;
    int64_t target = trnid.integer(i, 0, -1), alt = trnid.integer(i, 1, -1);
    int64_t type = trntype.integer(i, 0, 0);
    const std::string label =
        target_labels != nullptr && i < target_labels->size() ? (*target_labels)[i] : "";
    // A tendon row may carry its index in the second column. Both (-1, 2) and (0, 2) select tendon
    // 2, while (0, -1) stays with tendon 0.
    if (type == int64_t(mujoco::TrnType::TENDON) &&
        ((target < 0 && alt >= 0) || (target == 0 && alt > 0))) {
      target = alt;
    }
    // The label is consulted only if no index was given. DOF labels win over tendon labels, and
    // those over site labels; the match also overwrites the row's transmission type. std::find
    // returns the first of several equal labels, and its position is the DOF or tendon index.
    if (target < 0 && !label.empty()) {
      auto find = [&](const std::vector<std::string>* list) -> int64_t {
        if (list == nullptr) return -1;
        const auto it = std::find(list->begin(), list->end(), label);
        return it == list->end() ? -1 : int64_t(it - list->begin());
      };
      if (const int64_t d = find(dof_labels); d >= 0) {
        type = int64_t(mujoco::TrnType::JOINT), target = d;
      } else if (const int64_t t = find(tendon_labels); t >= 0) {
        type = int64_t(mujoco::TrnType::TENDON), target = t;
      } else if (site_by_label.count(label)) {
        // The 0 merely marks the row as resolved. The SITE case below finds the site through the
        // label, not through this index.
        type = int64_t(mujoco::TrnType::SITE), target = 0;
      }
    }
    if (target < 0) {
      warn("MuJoCo actuator " + rs + " has unresolved target '" + label + "'. Skipping actuator.");
      continue;
    }
    // Empty for an index out of range and for a shape that was not exported as a site, so callers
    // test one condition for both.
    auto site_of = [&](int64_t shape) -> std::string {
      return shape >= 0 && shape < model_.shape_count ? site_names_[size_t(shape)] : "";
    };
    std::string transmission;
    // Inside this switch, break keeps the row and continue moves on to the next row of the loop,
    // leaving no element and no map entry for it.
    switch (mujoco::TrnType(type)) {
      case mujoco::TrnType::JOINT:
      case mujoco::TrnType::JOINT_IN_PARENT: {
        if (target >= int64_t(dof_joint.size())) {
          diagnostic("MuJoCo actuator " + rs + " has invalid DOF target " + std::to_string(target));
          continue;
        }
        // DOFs without a MuJoCo joint show up here as -1, for example those of a root that became
        // a mocap body, since such a body is written without its joint.
        const int32_t mj = dof_joint[size_t(target)];
        if (mj < 0) {
          diagnostic("MuJoCo actuator " + rs + " DOF " + std::to_string(target) +
                     " not mapped to MuJoCo joint");
          continue;
        }
        transmission = std::string(type == 0 ? "joint" : "jointinparent") + "=\"" +
                       escape(mjc_joint_names[size_t(mj)]) + "\"";
        break;
      }
      case mujoco::TrnType::TENDON: {
        const auto it = tendon_names_.find(int32_t(target));
        if (it == tendon_names_.end()) {
          diagnostic("MuJoCo actuator " + rs + " references tendon " + std::to_string(target) +
                     " not in MuJoCo");
          continue;
        }
        transmission = "tendon=\"" + escape(it->second) + "\"";
        break;
      }
      case mujoco::TrnType::BODY: {
        // Bodies outside the template were not written and still have -1 in this map.
        if (target >= model_.body_count || out_.rirura_body_to_mjc_body[size_t(target)] < 0) {
          diagnostic("MuJoCo actuator " + rs + " references body " + std::to_string(target) +
                     " not present in the MuJoCo export.");
          continue;
        }
        transmission = "body=\"" + escape(body_name(int32_t(target))) + "\"";
        break;
      }
      case mujoco::TrnType::SITE: {
        // A label that names an exported site takes precedence over the index; otherwise the index
        // is read as a shape index.
        std::string site =
            label.empty() || !site_by_label.count(label) ? site_of(target) : site_by_label[label];
        if (site.empty()) {
          diagnostic("MuJoCo actuator " + rs + " site target '" + label +
                     "' not found in site mapping");
          continue;
        }
        transmission = "site=\"" + escape(site) + "\"";
        if (alt >= 0) {
          // 2.2.2's site transmission has no reference site: its force would act elsewhere.
          warn(
              "MuJoCo 2.2.2 has no refsite for site actuators; SolverMuJoCo leaves out MuJoCo "
              "actuator " +
              rs + ".");
          continue;
        }
        break;
      }
      case mujoco::TrnType::SLIDERCRANK: {
        // The target is the crank's site and the second index the slider's; the element needs both
        // names.
        if (site_of(target).empty() || site_of(alt).empty()) {
          diagnostic("MuJoCo slider-crank actuator " + rs + " references unavailable sites " +
                     std::to_string(target) + ", " + std::to_string(alt));
          continue;
        }
        transmission = "cranksite=\"" + escape(site_of(target)) + "\" slidersite=\"" +
                       escape(site_of(alt)) + "\"";
        break;
      }
      default:
        diagnostic("MuJoCo actuator " + rs + " has unsupported trntype " + std::to_string(type));
        continue;
    }
    // DC motors and the newer actuator fields have no MuJoCo 2.2.2 form.
    const int64_t dyn = dyntype.integer(i, 0, 0), gain = gaintype.integer(i, 0, 0),
                  bias = biastype.integer(i, 0, 1);
    if (ctrl_type.integer(i, 0, -1) == int64_t(mujoco::CtrlType::DCMOTOR) || dyn == 5 ||
        gain == 3 || bias == 3) {
      warn("MuJoCo 2.2.2 has no dcmotor actuators; SolverMuJoCo leaves out MuJoCo actuator " + rs +
           ".");
      continue;
    }
    // The three numbers index the name tables below, so this check must stay ahead of the lookup
    // and must follow the tables' lengths.
    if (dyn < 0 || dyn > 6 || gain < 0 || gain > 4 || bias < 0 || bias > 4) {
      warn("MuJoCo actuator " + rs + " has an unknown dynamics, gain or bias type; skipping it.");
      continue;
    }
    if (dyn == 3) {
      warn("MuJoCo 2.2.2 has no filterexact dynamics; MuJoCo actuator " + rs +
           " uses filter dynamics instead.");
    }
    // These fields cost the row nothing but a warning: the actuator is still written, without
    // them.
    if ((armature.present && armature.at(i) != 0.0) || (damping.present && damping.at(i) != 0.0) ||
        (dampingpoly.present && (dampingpoly.at(i, 0) != 0.0 || dampingpoly.at(i, 1) != 0.0))) {
      warn(
          "MuJoCo 2.2.2 has no actuator armature or damping; SolverMuJoCo leaves them out of "
          "MuJoCo actuator " +
          rs + ".");
    }
    if ((actdim.present && actdim.integer(i, 0, -1) >= 0) ||
        (actearly.present && actearly.at(i) != 0.0)) {
      warn(
          "MuJoCo 2.2.2 has no actdim or actearly; SolverMuJoCo leaves them out of MuJoCo "
          "actuator " +
          rs + ".");
    }
    std::ostringstream act;
    act << "    <general " << transmission << " dyntype=\"" << kDyn[dyn] << "\" gaintype=\""
        << kGain[gain] << "\" biastype=\"" << kBias[bias] << "\"";
    // Writes a row's full width: with a width of 10, row 2 takes values 20 to 29. An absent
    // attribute is not written, which leaves it to MuJoCo's default.
    auto list = [&](const char* mj, const AttrValues& a) {
      if (a.present)
        act << " " << mj << "=\"" << nums(&a.values[i * size_t(a.width)], size_t(a.width)) << "\"";
    };
    list("gainprm", gainprm);
    if (biasprm.present) {
      std::vector<double> values(&biasprm.values[i * size_t(biasprm.width)],
                                 &biasprm.values[(i + 1) * size_t(biasprm.width)]);
      // The third bias value can be a damping ratio instead of a gain. It then goes into a slot
      // keyed by the row, between the first two values and the rest: ten values become two, the
      // slot and seven more.
      if (values.size() > 2 && holds_damping_ratio(bias, gainprm.at(i), values[1], values[2])) {
        // 0 until the compiled model resolves the ratio into a gain.
        act << " biasprm=\"" << nums(values.data(), 2) << " "
            << slot(MjcfConversion::CompiledSlot::BIAS_DAMPING, int32_t(row), num(0.0));
        if (values.size() > 3) act << " " << nums(values.data() + 3, values.size() - 3);
        act << "\"";
      } else {
        act << " biasprm=\"" << nums(values.data(), values.size()) << "\"";
      }
    }
    list("dynprm", dynprm);
    list("gear", gear);
    if (cranklength.present && cranklength.at(i) > 0.0) {
      act << " cranklength=\"" << num(cranklength.at(i)) << "\"";
    }
    static const char* kTri[] = {"false", "true", "auto"};
    // The range is written only if the row's has-flag is set, while the limited flag is written
    // whenever its attribute exists. A flag of 2 with a range gives "true", without one "false"; a
    // flag of 0 switches the limit off even though the range is present.
    auto range = [&](const char* mj, const AttrValues& has, const AttrValues& values,
                     const char* limited_name, const AttrValues& limited) {
      const bool given = has.present && has.at(i) != 0.0;
      if (given)
        act << " " << mj << "=\"" << num(values.at(i, 0)) << " " << num(values.at(i, 1)) << "\"";
      if (limited.present) {
        int64_t l = limited.integer(i, 0, 2);
        // "auto" needs the compiler's autolimits; without it the range decides here.
        if (l == 2) l = given ? 1 : 0;
        if (l >= 0 && l <= 2) act << " " << limited_name << "=\"" << kTri[l] << "\"";
      }
    };
    range("ctrlrange", has_ctrlrange, ctrlrange, "ctrllimited", ctrllimited);
    range("forcerange", has_forcerange, forcerange, "forcelimited", forcelimited);
    range("actrange", has_actrange, actrange, "actlimited", actlimited);
    // The length range MuJoCo's compiler finds; until then the authored one.
    std::string authored_lengthrange;
    if (lengthrange.present && (lengthrange.at(i, 0) != 0.0 || lengthrange.at(i, 1) != 0.0)) {
      authored_lengthrange =
          pair_attribute("lengthrange", lengthrange.at(i, 0), lengthrange.at(i, 1));
    }
    // The slot is written even when it is empty, so that write_compiled_values has a place for the
    // compiled range. The text brings its own leading space.
    act << slot(MjcfConversion::CompiledSlot::LENGTHRANGE, int32_t(row), authored_lengthrange);
    act << "/>\n";
    written.push_back({act.str(), int32_t(row), dyn != 0});
  }
  // MuJoCo 2.2.2 compiles only models whose actuators with activation state come last; the maps
  // follow the written order.
  std::stable_partition(written.begin(), written.end(),
                        [](const Written& w) { return !w.stateful; });
  // Drive actuators carry no dynamics and are already in the section, so the stateless ones stay
  // in front over both groups. Pushing the map entries in this loop keeps them in step with the
  // text.
  for (const Written& w : written) {
    section << w.text;
    out_.mjc_actuator_to_rirura_idx.push_back(w.row);
    out_.mjc_actuator_ctrl_source.push_back(kCtrlDirect);
    out_.mjc_actuator_to_rirura_actuator.push_back(w.row);
  }
}

}  // namespace rirura::mjcf
