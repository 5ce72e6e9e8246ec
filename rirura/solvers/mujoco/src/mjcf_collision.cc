// Rirura's collision filtering as MuJoCo's contype/conaffinity bits and body exclusions. Masks a
// file authored are kept when they already honour every filter pair; otherwise the colliding
// shapes are coloured so that two shapes that may collide get different colours (colour c:
// contype bit c, conaffinity every other bit), and body pairs whose shapes never collide become
// <exclude> elements.
#include <algorithm>

#include "rirura/sim/enums.h"
#include "mjcf_writer.h"

namespace rirura::mjcf {

namespace {

int64_t signed_mask(int64_t value) { return int64_t(int32_t(uint32_t(uint64_t(value)))); }

std::pair<int64_t, int64_t> color_masks(int32_t color) {
  if (color >= 32) return {1, 1};
  const uint32_t contype = 1u << color;
  return {int32_t(contype), int32_t(~contype)};
}

}  // namespace

void Writer::plan_collision_masks() {
  masks_.assign(size_t(model_.shape_count), {0, 0});
  std::vector<int32_t> colliding;
  const int32_t collide = int32_t(ShapeFlags::COLLIDE_SHAPES), site = int32_t(ShapeFlags::SITE);
  for (int32_t s = 0; s < model_.shape_count; ++s) {
    const int32_t flags = s_.shape_flags[size_t(s)];
    if (in_template(shape_world_, s) && (flags & collide) && !(flags & site)) colliding.push_back(s);
  }
  // Body pairs (both with colliding shapes) none of whose shape pairs may collide.
  std::map<int32_t, std::vector<int32_t>> by_body;
  for (int32_t s : colliding) by_body[s_.shape_body[size_t(s)]].push_back(s);
  std::vector<int32_t> bodies;
  for (const auto& [body, shapes] : by_body) {
    if (body >= 0) bodies.push_back(body);
  }
  for (size_t a = 0; a < bodies.size(); ++a) {
    for (size_t b = a + 1; b < bodies.size(); ++b) {
      bool any = false;
      for (int32_t sa : by_body[bodies[a]]) {
        for (int32_t sb : by_body[bodies[b]]) any = any || model_.shapes_may_collide(sa, sb);
      }
      if (!any) body_excludes_.emplace_back(bodies[a], bodies[b]);
    }
  }
  // Authored masks, when every colliding shape has them in one domain and they keep every
  // filtered pair apart (or a body exclusion does).
  const AttrValues contype = mujoco_attribute(model_, "contype");
  const AttrValues conaffinity = mujoco_attribute(model_, "conaffinity");
  const AttrValues domain = mujoco_attribute(model_, "collision_mask_domain");
  bool authored = contype.present && conaffinity.present && domain.present && !colliding.empty();
  std::set<int64_t> domains;
  for (int32_t s : colliding) {
    if (!authored) break;
    const size_t i = size_t(s);
    if (contype.integer(i) == mujoco::MUJOCO_COLLISION_MASK_UNSET ||
        conaffinity.integer(i) == mujoco::MUJOCO_COLLISION_MASK_UNSET ||
        domain.integer(i) == mujoco::MUJOCO_COLLISION_MASK_DOMAIN_UNSET) {
      authored = false;
    }
    domains.insert(domain.integer(i));
  }
  authored = authored && domains.size() == 1;
  if (authored) {
    const std::set<int32_t> selected(colliding.begin(), colliding.end());
    const std::set<std::pair<int32_t, int32_t>> excluded(body_excludes_.begin(),
                                                         body_excludes_.end());
    for (const auto& [a, b] : model_.shape_collision_filter_pairs()) {
      if (!selected.count(a) || !selected.count(b)) continue;
      const uint32_t ta = uint32_t(contype.integer(size_t(a))), tb = uint32_t(contype.integer(size_t(b)));
      const uint32_t aa = uint32_t(conaffinity.integer(size_t(a))),
                     ab = uint32_t(conaffinity.integer(size_t(b)));
      if (!((ta & ab) || (tb & aa))) continue;
      const int32_t ba = s_.shape_body[size_t(a)], bb = s_.shape_body[size_t(b)];
      if (ba == bb) continue;
      if (!excluded.count({std::min(ba, bb), std::max(ba, bb)})) {
        authored = false;
        break;
      }
    }
  }
  if (authored) {
    for (int32_t s : colliding) {
      masks_[size_t(s)] = {signed_mask(contype.integer(size_t(s))),
                           signed_mask(conaffinity.integer(size_t(s)))};
    }
    return;
  }
  // Colouring: shapes that may collide are neighbours and take different colours (greedy, in
  // shape order). Group 0 collides with nothing.
  const size_t n = colliding.size();
  std::vector<int32_t> color(n, -1);
  for (size_t i = 0; i < n; ++i) {
    std::vector<bool> used;
    for (size_t k = 0; k < i; ++k) {
      if (!model_.shapes_may_collide(colliding[k], colliding[i])) continue;
      if (size_t(color[k]) >= used.size()) used.resize(size_t(color[k]) + 1, false);
      used[size_t(color[k])] = true;
    }
    int32_t c = 0;
    while (size_t(c) < used.size() && used[size_t(c)]) ++c;
    color[i] = c;
  }
  int32_t colors = 0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t s = colliding[i];
    if (at_or(s_.shape_group, size_t(s), 1) == 0) continue;
    masks_[size_t(s)] = color_masks(color[i]);
    colors = std::max(colors, color[i] + 1);
  }
  if (colors > 32) {
    warn("SolverMuJoCo needs " + std::to_string(colors) +
         " collision colours but MuJoCo has 32 collision bits; shapes past the 32nd colour "
         "collide with every shape that body exclusions do not keep apart.");
  }
}

void Writer::write_excludes(std::ostringstream& contact) {
  for (const auto& [a, b] : body_excludes_) {
    if (out_.rirura_body_to_mjc_body[size_t(a)] < 0 || out_.rirura_body_to_mjc_body[size_t(b)] < 0) {
      continue;
    }
    contact << "    <exclude body1=\"" << escape(body_name(a)) << "\" body2=\""
            << escape(body_name(b)) << "\"/>\n";
  }
}

}  // namespace rirura::mjcf
