// The "mujoco:tendon" rows as MuJoCo tendons: fixed tendons over joints, spatial tendons over
// sites, wrapping geoms and pulleys. A tendon whose path cannot be resolved is left out with a
// warning naming it.
#include <algorithm>

#include "mjcf_writer.h"
#include "rirura/sim/enums.h"

namespace rirura::mjcf {

namespace {

// Text of whitespace alone gives an empty string, which the caller treats as no label. For "
// arm\n" the first kept character is at 1 and the last at 3, so three characters are copied.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// Each row first builds its path in a buffer of its own, and only a path that resolves gets a
// name, entries in the tendon maps and an element in `ten`. A skipped row therefore leaves nothing
// behind but its warnings. Joints, sites and geoms are looked up by the names already in
// joint_names_, site_names_ and shape_names_, so those must be filled first.
void Writer::write_tendons(std::ostringstream& ten) {
  const int64_t count = mujoco_row_count(model_, "tendon");
  if (count == 0) return;
  const int64_t joint_entries = mujoco_row_count(model_, "tendon_joint");
  const int64_t wrap_entries = mujoco_row_count(model_, "tendon_wrap");
  const AttrValues world = mujoco_attribute(model_, "tendon_world");
  const AttrValues type = mujoco_attribute(model_, "tendon_type");
  const AttrValues joint_adr = mujoco_attribute(model_, "tendon_joint_adr");
  const AttrValues joint_num = mujoco_attribute(model_, "tendon_joint_num");
  const AttrValues joint = mujoco_attribute(model_, "tendon_joint");
  const AttrValues coef = mujoco_attribute(model_, "tendon_coef");
  const AttrValues wrap_adr = mujoco_attribute(model_, "tendon_wrap_adr");
  const AttrValues wrap_num = mujoco_attribute(model_, "tendon_wrap_num");
  const AttrValues wrap_type = mujoco_attribute(model_, "tendon_wrap_type");
  const AttrValues wrap_shape = mujoco_attribute(model_, "tendon_wrap_shape");
  const AttrValues sidesite = mujoco_attribute(model_, "tendon_wrap_sidesite");
  const AttrValues wrap_prm = mujoco_attribute(model_, "tendon_wrap_prm");
  const std::vector<std::string>* labels = mujoco_texts(model_, "tendon_label");
  std::set<std::string> used;
  for (int64_t t = 0; t < count; ++t) {
    const size_t i = size_t(t);
    if (!row_in_template(world.integer(i, 0, 0))) continue;
    std::string label = labels != nullptr && i < labels->size() ? trimmed((*labels)[i]) : "";
    if (label.empty()) label = "tendon_" + std::to_string(t);
    // A missing type reads as 0, a fixed tendon.
    const int64_t ttype = type.integer(i, 0, 0);
    std::ostringstream path;
    bool spatial = false;
    if (ttype == 0) {
      const int64_t start = joint_adr.integer(i), n = joint_num.integer(i);
      if (n <= 0) {
        warn("Skipping fixed tendon '" + label +
             "' during MuJoCo export because it has no joint wraps.");
        continue;
      }
      // The range is half-open and must lie inside the joint rows: start 4 with 3 joints ends at
      // 7, which is refused when there are 6 entries. The reads in the loop below rely on this.
      if (start < 0 || start + n > joint_entries) {
        warn("Skipping fixed tendon '" + label + "': joint range [" + std::to_string(start) + ", " +
             std::to_string(start + n) + ") out of bounds for joint entries (" +
             std::to_string(joint_entries) + ").");
        continue;
      }
      int resolved = 0;
      // A bad entry is dropped on its own and the tendon keeps the others, unlike a spatial path,
      // where one bad entry drops the whole tendon.
      for (int64_t e = start; e < start + n; ++e) {
        const int32_t j = int32_t(joint.integer(size_t(e), 0, -1));
        const std::string head =
            "Skipping joint entry " + std::to_string(e) + " for tendon " + std::to_string(t) + ": ";
        if (j < 0) {
          warn(head + "invalid joint index " + std::to_string(j) + ".");
          continue;
        }
        // The element names a single MuJoCo joint, the first in the joint's name list. A D6 joint
        // can have one name per axis, so one coefficient would not say which axis it belongs to.
        if (JointType(s_.joint_type[size_t(j)]) == JointType::D6) {
          warn(head + "invalid D6 joint type " + std::to_string(j) + ".");
          continue;
        }
        if (joint_names_[size_t(j)].empty()) {
          warn(head + "Rirura joint " + std::to_string(j) + " not found in MuJoCo joint mapping.");
          continue;
        }
        path << "      <joint joint=\"" << escape(joint_names_[size_t(j)][0]) << "\" coef=\""
             << num(coef.at(size_t(e))) << "\"/>\n";
        ++resolved;
      }
      // With every entry dropped the path would be empty, so the tendon is left out before it
      // takes a name or a map entry.
      if (resolved == 0) {
        warn("Skipping fixed tendon '" + label +
             "' during MuJoCo export because no valid joint wraps were resolved.");
        continue;
      }
    } else if (ttype == 1) {
      spatial = true;
      // Tested ahead of the range so that a model with no wrap rows at all gets this message
      // instead of an out-of-bounds one.
      if (wrap_entries == 0) {
        warn("Spatial tendon '" + label + "' has no wrap path arrays, skipping.");
        continue;
      }
      const int64_t start = wrap_adr.integer(i), n = wrap_num.integer(i);
      // An empty range is refused here too, under the same message as one that runs past the wrap
      // rows.
      if (start < 0 || n <= 0 || start + n > wrap_entries) {
        warn("Skipping spatial tendon '" + label + "': wrap range [" + std::to_string(start) +
             ", " + std::to_string(start + n) + ") out of bounds for wrap entries (" +
             std::to_string(wrap_entries) + ").");
        continue;
      }
      bool valid = true;
      // The loop stops at the first entry that fails, so a spatial tendon gives at most one
      // warning from its path. Whatever was already put in `path` is discarded with it.
      for (int64_t w = start; w < start + n && valid; ++w) {
        const size_t k = size_t(w);
        // 0 is a site, 1 a wrapping geom and 2 a pulley. An absent wrap type reads as 0.
        const int64_t wt = wrap_type.integer(k);
        const int32_t s = int32_t(wrap_shape.integer(k, 0, -1));
        const bool in_range = s >= 0 && s < model_.shape_count;
        const std::string head = "Skipping spatial tendon '" + label + "': ";
        if (wt == 0) {
          if (!in_range || site_names_[size_t(s)].empty()) {
            warn(head + "wrap site at index " + std::to_string(w) + " (shape " + std::to_string(s) +
                 ") not in site mapping.");
            valid = false;
          } else {
            path << "      <site site=\"" << escape(site_names_[size_t(s)]) << "\"/>\n";
          }
        } else if (wt == 1) {
          if (!in_range || shape_names_[size_t(s)].empty()) {
            warn(head + "wrap geom at index " + std::to_string(w) + " (shape " + std::to_string(s) +
                 ") not in shape mapping.");
            valid = false;
          } else {
            path << "      <geom geom=\"" << escape(shape_names_[size_t(s)]) << "\"";
            // The side site is optional: an index that is negative, out of range or without a site
            // name just leaves the attribute off, and the geom is still written with no warning.
            const int32_t side = int32_t(sidesite.integer(k, 0, -1));
            if (side >= 0 && side < model_.shape_count && !site_names_[size_t(side)].empty()) {
              path << " sidesite=\"" << escape(site_names_[size_t(side)]) << "\"";
            }
            path << "/>\n";
          }
        } else if (wt == 2) {
          const double divisor = wrap_prm.at(k);
          // Written as a negated comparison so that NaN is refused along with zero and negative
          // values. An absent divisor reads as 0 and is refused as well.
          if (!(divisor > 0.0)) {
            std::string text = num(divisor);
            // Makes a whole number read as a real in the warning, "-2" becoming "-2.0". Text with
            // a point or an exponent stays as it is, and so do "nan" and "inf", which contain an
            // n.
            if (text.find_first_of(".en") == std::string::npos) text += ".0";
            warn(head + "pulley at index " + std::to_string(w) + " has non-positive divisor " +
                 text + ".");
            valid = false;
          } else {
            path << "      <pulley divisor=\"" << num(divisor) << "\"/>\n";
          }
        } else {
          warn(head + "unknown wrap type " + std::to_string(wt) + " at index " + std::to_string(w) +
               ".");
          valid = false;
        }
      }
      if (!valid) continue;
    } else {
      warn("Skipping tendon '" + label + "': unknown tendon type " + std::to_string(ttype) + ".");
      continue;
    }
    std::string name = label;
    // MuJoCo needs distinct tendon names, so repeats get a number: three rows labelled "a" become
    // "a", "a_1" and "a_2". A suffixed name that an earlier row already uses is passed over.
    // Warnings go on using the plain label.
    for (int suffix = 1; used.count(name); ++suffix) name = label + "_" + std::to_string(suffix);
    used.insert(name);
    // The name is keyed by the tendon's row, while the vector below lists rows in the order
    // written, so its position k is the k-th tendon in the XML. Both must be updated together with
    // the element.
    tendon_names_[int32_t(t)] = name;
    out_.mjc_tendon_to_rirura_tendon.push_back(int32_t(t));
    ten << "    <" << (spatial ? "spatial" : "fixed") << " name=\"" << escape(name) << "\"";
    // Writes one scalar attribute if the model has it. A positive `zero_off` writes 0 in place of
    // the authored value, and a negative one keeps the value.
    auto real = [&](const char* attr, const char* mj, double zero_off) {
      const AttrValues a = mujoco_attribute(model_, attr);
      if (!a.present) return;
      const double v = zero_off < 0.0 ? a.at(i) : (zero_off > 0.0 ? 0.0 : a.at(i));
      ten << " " << mj << "=\"" << num(v) << "\"";
    };
    // With springs switched off the stiffness is written as 0, and the damping below likewise when
    // dampers are off. The attribute still appears, provided the model has it.
    real("tendon_stiffness", "stiffness", out_.springs_off ? 1.0 : -1.0);
    real("tendon_damping", "damping", out_.dampers_off ? 1.0 : -1.0);
    real("tendon_frictionloss", "frictionloss", -1.0);
    real("tendon_margin", "margin", -1.0);
    const AttrValues limited = mujoco_attribute(model_, "tendon_limited");
    const AttrValues range = mujoco_attribute(model_, "tendon_range");
    if (limited.present) {
      // A missing row reads as 2. In that case the range decides: (-0.5, 0.5) gives "true", while
      // (0, 0) or an absent range gives "false" because the lower end is not below the upper.
      // Other values write no attribute.
      const int64_t l = limited.integer(i, 0, 2);
      // 2: MuJoCo decides from the range (autolimits).
      if (l == 0 || l == 1)
        ten << " limited=\"" << (l ? "true" : "false") << "\"";
      else if (l == 2)
        ten << " limited=\"" << (range.at(i, 0) < range.at(i, 1) ? "true" : "false") << "\"";
    }
    if (range.present)
      ten << " range=\"" << num(range.at(i, 0)) << " " << num(range.at(i, 1)) << "\"";
    // The third member is the number of components MuJoCo expects. An attribute of another width
    // is left out, which also keeps the read below within its row.
    for (const auto& [attr, mj, width] :
         {std::tuple{"tendon_solref_limit", "solreflimit", 2},
          std::tuple{"tendon_solimp_limit", "solimplimit", 5},
          std::tuple{"tendon_solref_friction", "solreffriction", 2},
          std::tuple{"tendon_solimp_friction", "solimpfriction", 5}}) {
      const AttrValues a = mujoco_attribute(model_, attr);
      std::string text;
      if (a.present && a.width == width) {
        text = std::string(" ") + mj + "=\"" + nums(&a.values[i * size_t(width)], size_t(width)) +
               "\"";
      }
      // The limit softness the solver derives for the compiled model; until then the authored one.
      if (std::string(attr) == "tendon_solref_limit") {
        // Done even when `text` is empty, so a tendon without an authored limit solref still gets
        // its slot, keyed by the tendon's row.
        text = slot(MjcfConversion::CompiledSlot::TENDON_SOLREF, int32_t(i), text);
      }
      ten << text;
    }
    const AttrValues springlength = mujoco_attribute(model_, "tendon_springlength");
    if (springlength.present) {
      // A missing component reads as -1. The pair (0.2, 0.3) warns and writes 0.2, (0.2, 0.2)
      // writes 0.2 silently, and a first value of -1 is passed on without looking at the second.
      const double a = springlength.at(i, 0, -1.0), b = springlength.at(i, 1, -1.0);
      // 2.2.2 has one rest length: -1 lets MuJoCo take the initial length.
      if (a != -1.0 && b > a) {
        warn(
            "MuJoCo 2.2.2 tendons have one rest length, no dead band; SolverMuJoCo uses the lower "
            "end of tendon '" +
            label + "''s spring length.");
      }
      ten << " springlength=\"" << num(a == -1.0 ? -1.0 : a) << "\"";
    }
    const AttrValues armature = mujoco_attribute(model_, "tendon_armature");
    // An armature of 0 has no effect to lose, so it passes without a warning.
    if (armature.present && armature.at(i) != 0.0) {
      warn("MuJoCo 2.2.2 has no tendon armature; SolverMuJoCo leaves it out of tendon '" + label +
           "'.");
    }
    const AttrValues frc_limited = mujoco_attribute(model_, "tendon_actuator_force_limited");
    // Only an explicit 1 warns; a missing row reads as 2 and stays silent.
    if (frc_limited.present && frc_limited.integer(i, 0, 2) == 1) {
      warn(
          "MuJoCo 2.2.2 has no tendon actuator force range; SolverMuJoCo leaves it out of tendon "
          "'" +
          label + "'.");
    }
    // The path elements are children of the tendon, so they can only follow once the last
    // attribute is written and the opening tag is closed. That is why they were kept in a separate
    // buffer.
    ten << ">\n" << path.str() << "    </" << (spatial ? "spatial" : "fixed") << ">\n";
  }
}

}  // namespace rirura::mjcf
