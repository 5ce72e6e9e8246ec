// The "mujoco:pair" rows of world 0 or of every world as MuJoCo explicit contact pairs.
#include "mjcf_writer.h"

namespace rirura::mjcf {

// Each row is resolved through shape_names_, so the shapes must have their names before this runs.
// Without pair_world, pair_geom1 or pair_geom2 no pair is written, while the other attributes are
// optional and are left off the element when absent.
void Writer::write_pairs(std::ostringstream& contact) {
  const int64_t count = mujoco_row_count(model_, "pair");
  if (count == 0) return;
  const AttrValues world = mujoco_attribute(model_, "pair_world");
  const AttrValues geom1 = mujoco_attribute(model_, "pair_geom1");
  const AttrValues geom2 = mujoco_attribute(model_, "pair_geom2");
  if (!world.present || !geom1.present || !geom2.present) return;
  const AttrValues condim = mujoco_attribute(model_, "pair_condim");
  const AttrValues solref = mujoco_attribute(model_, "pair_solref");
  const AttrValues solreffriction = mujoco_attribute(model_, "pair_solreffriction");
  const AttrValues solimp = mujoco_attribute(model_, "pair_solimp");
  const AttrValues margin = mujoco_attribute(model_, "pair_margin");
  const AttrValues gap = mujoco_attribute(model_, "pair_gap");
  const AttrValues friction = mujoco_attribute(model_, "pair_friction");
  for (int64_t p = 0; p < count; ++p) {
    const size_t i = size_t(p);
    if (!row_in_template(world.integer(i))) continue;
    const int64_t s1 = geom1.integer(i, 0, -1), s2 = geom2.integer(i, 0, -1);
    // A negative index, or a row missing from the geom attribute (read as -1), drops the pair
    // without a warning. Only indices that point at a shape without a MuJoCo name are reported
    // below.
    if (s1 < 0 || s2 < 0) continue;
    // The upper bounds are tested first so that shape_names_ is not indexed past its end.
    const bool mapped = s1 < model_.shape_count && s2 < model_.shape_count &&
                        !shape_names_[size_t(s1)].empty() && !shape_names_[size_t(s2)].empty();
    if (!mapped) {
      warn("Skipping pair " + std::to_string(p) + ": Rirura shapes (" + std::to_string(s1) + ", " +
           std::to_string(s2) + ") not found in MuJoCo shape mapping.");
      continue;
    }
    contact << "    <pair geom1=\"" << escape(shape_names_[size_t(s1)]) << "\" geom2=\""
            << escape(shape_names_[size_t(s2)]) << "\"";
    if (condim.present) contact << " condim=\"" << condim.integer(i) << "\"";
    // A pair without an authored condim counts as 3, MuJoCo's own default, so one written pair
    // already raises the maximum from 1 to at least 3.
    max_condim_ = std::max(max_condim_, condim.integer(i, 0, 3));
    auto list = [&](const char* name, const AttrValues& a) {
      if (a.present) {
        contact << " " << name << "=\"" << nums(&a.values[i * size_t(a.width)], size_t(a.width))
                << "\"";
      }
    };
    list("solref", solref);
    // 2.2.2's pairs have no solreffriction: their friction rows take solref.
    if (solreffriction.present && (solreffriction.at(i, 0) != solref.at(i, 0, 0.02) ||
                                   solreffriction.at(i, 1) != solref.at(i, 1, 1.0))) {
      warn("MuJoCo 2.2.2 contact pairs have no solreffriction; pair " + std::to_string(p) +
           " uses its solref for friction too.");
    }
    list("solimp", solimp);
    if (margin.present) contact << " margin=\"" << num(margin.at(i)) << "\"";
    if (gap.present) contact << " gap=\"" << num(gap.at(i)) << "\"";
    list("friction", friction);
    contact << "/>\n";
    // Pushed only for a written element, so position k holds the row of the k-th pair: if rows 0
    // and 2 are written and row 1 is skipped, the map is [0, 2].
    out_.mjc_pair_to_rirura_pair.push_back(int32_t(p));
  }
}

}  // namespace rirura::mjcf
