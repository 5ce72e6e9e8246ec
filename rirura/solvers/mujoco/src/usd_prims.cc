/*
 * Reads the mjc: attributes and relationships of USD actuator, tendon and joint prims and turns
 * them into values and table rows for the builder's custom attributes. Small readers fetch typed
 * values, parsers resolve target paths against what the importer has already built, and the
 * transformers wrap the results as attribute values. A tendon's row count comes from the same
 * parser that makes its rows, so the two agree. Its start address is the size of the row table at
 * the time of the call, so it has to be taken before the tendon's own rows are appended.
 */
#include "rirura/solvers/mujoco/usd_prims.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>

#include "rirura/importers/usd.h"
#include "rirura/sim/enums.h"
#include "rirura/sim/warnings.h"
#include "rirura/solvers/mujoco/custom_attributes.h"
#include "ruzu/errors.h"
#include "usd/prim.h"

namespace rirura::mujoco {

namespace {

using AV = AttributeValue;

// The number travels as a double, so integers are exact up to 2^53.
AV integer(int64_t v) { return AV::number(double(v), true); }
AV pair_value(const std::pair<double, double>& p) { return AV::components({p.first, p.second}); }
std::string path_of(const usd::Prim& prim) { return prim.get_path().get_string(); }

// For transformers that cannot work without a prim; the solref mode transformers test the pointer
// themselves and return none instead.
const usd::Prim& prim_of(const ImportContext& context) {
  if (!context.prim) throw rz::NotFound("'prim'");
  return *context.prim;
}

// The components of a USD value (scalar or array of numbers); none for texts and no value.
std::optional<std::vector<double>> numbers(const usd::Value& v) {
  const usd::TypedData* t = v.typed_data();
  if (!t) return std::nullopt;
  return std::visit(
      [](const auto& d) -> std::optional<std::vector<double>> {
        using T = typename std::decay_t<decltype(d)>::value_type;
        // Decided at compile time, because the conversion to double below would not compile for
        // strings.
        if constexpr (std::is_same_v<T, std::string>) {
          return std::nullopt;
        } else {
          return std::vector<double>(d.begin(), d.end());
        }
      },
      t->data);
}
// A value's text form: tokens and strings as written, numbers and truth values as their words.
std::optional<std::string> text(const usd::Value& v) {
  if (auto t = v.get<usd::Token>()) return t->text;
  if (auto s = v.get<std::string>()) return *s;
  // Truth values are tried before numbers so that they come out as words.
  if (auto b = v.get<bool>()) return std::string(*b ? "True" : "False");
  // Only a single number has a text form; longer arrays give none.
  if (auto n = numbers(v); n && n->size() == 1) return python_float_text((*n)[0]);
  return std::nullopt;
}
// An array attribute as numbers; empty when the attribute is missing or has no value.
std::vector<double> read_array(const usd::Prim& prim, const std::string& name) {
  const usd::Attribute a = prim.get_attribute(name);
  if (!a) return {};
  return numbers(a.get_initial()).value_or(std::vector<double>{});
}
// A missing relationship reads like one without targets, so callers need to test only for
// emptiness.
std::vector<usd::Path> targets(const usd::Prim& prim, const std::string& name) {
  const usd::Relationship r = prim.get_relationship(name);
  return r ? r.get_targets() : std::vector<usd::Path>{};
}
// An authored attribute's value, none when it is missing or not authored.
std::optional<usd::Value> authored(const usd::Prim& prim, const std::string& name) {
  const usd::Attribute a = prim.get_attribute(name);
  if (!a || !a.has_authored_value_or_samples()) return std::nullopt;
  return a.get_initial();
}
// Accepts 2.0 and refuses 1.5, infinities and NaN. The InvalidValue becomes a warning in
// expand_mjc_tendon_wrap_rows, while the fixed tendon parser lets it through to its caller.
int64_t as_int(double x, const std::string& what) {
  if (!std::isfinite(x) || x != std::floor(x)) {
    throw rz::InvalidValue(what + " entry " + python_float_text(x) + " is not an integer");
  }
  return int64_t(x);
}
// The index list of a path: "mjc:path:indices" when it has entries, else every target once.
std::vector<int64_t> path_indices(const usd::Prim& prim, size_t target_count) {
  std::vector<int64_t> out;
  for (double x : read_array(prim, "mjc:path:indices"))
    out.push_back(as_int(x, "mjc:path:indices"));
  if (out.empty()) {
    // Three targets without an index list give {0, 1, 2}.
    for (size_t i = 0; i < target_count; ++i) out.push_back(int64_t(i));
  }
  return out;
}
std::string lower(std::string s) {
  // The character goes through unsigned char because std::tolower is undefined for negative
  // values.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}
// Truth values give 1 or 0, a single number is cut to its integer part, and what remains is read
// as a word by parse_tristate.
int64_t tristate(const usd::Value& v) {
  if (auto b = v.get<bool>()) return *b ? 1 : 0;
  if (auto n = numbers(v); n && n->size() == 1) return int64_t((*n)[0]);
  return parse_tristate(text(v).value_or(""));
}
// Takes any index, so the -1 of a failed path lookup can be passed in and gives false.
bool is_site(const ModelBuilder& b, int64_t shape) {
  return shape >= 0 && size_t(shape) < b.shape_flags.size() &&
         (b.shape_flags[size_t(shape)] & int32_t(ShapeFlags::SITE)) != 0;
}

}  // namespace

bool is_mjc_actuator_prim(const usd::Prim& prim, const ImportContext&) {
  return prim.get_type_name() == "MjcActuator";
}
bool is_mjc_tendon_prim(const usd::Prim& prim, const ImportContext&) {
  return prim.get_type_name() == "MjcTendon";
}

// Gives 0 for fixed, 1 for spatial and -1 for other words, ignoring case. A missing type, or one
// without a text form, counts as spatial.
int32_t mjc_tendon_type(const usd::Prim& prim) {
  const usd::Attribute a = prim.get_attribute("mjc:type");
  std::optional<std::string> value;
  if (a) value = text(a.get_initial());
  const std::string key = value ? lower(*value) : "spatial";
  return key == "fixed" ? 0 : key == "spatial" ? 1 : -1;
}

// Pairs of builder joint index and coefficient for a fixed tendon. Entries that cannot be resolved
// are dropped with a warning instead of failing the tendon. Both the rows and their count are made
// from this list, so a change here affects the two alike.
std::vector<std::pair<int64_t, double>> parse_mjc_fixed_tendon_joint_entries(
    const usd::Prim& prim, const ModelBuilder& builder) {
  const usd::Attribute type = prim.get_attribute("mjc:type");
  const std::optional<std::string> kind = type ? text(type.get_initial()) : std::nullopt;
  // The type has to be given: a prim without one counts as spatial in mjc_tendon_type and gets no
  // joint entries here.
  if (!kind || lower(*kind) != "fixed") return {};
  const std::vector<usd::Path> joints = targets(prim, "mjc:path");
  if (joints.empty()) return {};
  const std::vector<int64_t> indices = path_indices(prim, joints.size());
  const std::vector<double> coefs = read_array(prim, "mjc:path:coef");
  std::vector<std::pair<int64_t, double>> out;
  for (size_t i = 0; i < indices.size(); ++i) {
    const int64_t k = indices[i];
    if (k < 0 || size_t(k) >= joints.size()) {
      warn("MjcTendon " + path_of(prim) + " has out-of-range mjc:path:indices entry " +
           std::to_string(k) + ". Skipping.");
      continue;
    }
    const std::string joint_path = joints[size_t(k)].get_string();
    // Joints are found by label, so this works only for joints whose builder label is their USD
    // path.
    const auto found =
        std::find(builder.joint_label.begin(), builder.joint_label.end(), joint_path);
    if (found == builder.joint_label.end()) {
      warn("MjcTendon " + path_of(prim) + " references unknown joint path " + joint_path +
           ". Skipping.");
      continue;
    }
    // The coefficient belongs to the path entry, not to the target, so a skipped entry does not
    // shift those after it. Targets {A, B} with indices {1, 0} and the single coefficient 2 give B
    // with 2 and A with the default 1.
    out.emplace_back(int64_t(found - builder.joint_label.begin()),
                     i < coefs.size() ? coefs[i] : 1.0);
  }
  return out;
}

std::vector<Row> expand_mjc_tendon_joint_rows(const usd::Prim& prim, const ImportContext& context) {
  if (!context.builder) return {};
  std::vector<Row> rows;
  for (const auto& [joint, coef] : parse_mjc_fixed_tendon_joint_entries(prim, *context.builder)) {
    rows.push_back(
        {{"mujoco:tendon_joint", integer(joint)}, {"mujoco:tendon_coef", AV::number(coef)}});
  }
  return rows;
}

// Builds the wrap rows of a spatial tendon in path order, with a pulley row where a new segment
// begins. Bad input throws at the first problem, so a tendon yields its complete rows or none.
// Other tendon types give no rows.
std::vector<Row> parse_mjc_spatial_tendon_wrap_rows(const usd::Prim& prim,
                                                    const ImportContext& context) {
  if (mjc_tendon_type(prim) != 1) return {};
  const std::vector<usd::Path> wraps = targets(prim, "mjc:path");
  const std::vector<int64_t> indices = path_indices(prim, wraps.size());
  std::vector<int64_t> segments, side_indices;
  for (double x : read_array(prim, "mjc:path:segments"))
    segments.push_back(as_int(x, "mjc:path:segments"));
  const std::vector<double> divisors = read_array(prim, "mjc:path:divisors");
  const std::vector<usd::Path> sides = targets(prim, "mjc:sideSites");
  for (double x : read_array(prim, "mjc:sideSites:indices"))
    side_indices.push_back(as_int(x, "mjc:sideSites:indices"));
  if (indices.empty()) throw rz::InvalidValue("mjc:path has no wrap targets");
  // Segments and side indices run parallel to the path indices; with the lengths settled here, the
  // loop can read them at i without further checks.
  if (!segments.empty() && segments.size() != indices.size()) {
    throw rz::InvalidValue("mjc:path:segments must have one entry per path index");
  }
  if (!side_indices.empty() && side_indices.size() != indices.size()) {
    throw rz::InvalidValue("mjc:sideSites:indices must have one entry per path index");
  }
  if (!context.builder) throw rz::NotFound("'builder'");
  if (!context.result) throw rz::NotFound("'result'");
  const ModelBuilder& b = *context.builder;
  const std::map<std::string, int>& shapes = context.result->path_shape_map;
  // The shape imported for a USD path, or -1 when there is none.
  const auto shape_of = [&](const std::string& path) -> int64_t {
    const auto it = shapes.find(path);
    return it == shapes.end() ? -1 : it->second;
  };
  // Starting at 0 lets the one comparison in the loop refuse negative segments as well as
  // decreasing ones.
  int64_t segment = 0;
  std::vector<Row> rows;
  for (size_t i = 0; i < indices.size(); ++i) {
    const int64_t t = indices[i];
    if (t < 0 || size_t(t) >= wraps.size()) {
      throw rz::InvalidValue("mjc:path:indices entry " + std::to_string(t) + " is out of range");
    }
    if (!segments.empty()) {
      const int64_t s = segments[i];
      if (s < segment)
        throw rz::InvalidValue("mjc:path:segments must be non-negative and non-decreasing");
      // Segment 0 needs a valid divisor too, although no pulley row is written for it.
      if (size_t(s) >= divisors.size()) {
        throw rz::InvalidValue("mjc:path:divisors has no entry for segment " + std::to_string(s));
      }
      const double d = divisors[size_t(s)];
      if (!std::isfinite(d) || d <= 0.0) {
        throw rz::InvalidValue("mjc:path:divisors entry for segment " + std::to_string(s) +
                               " must be finite and positive");
      }
      // Segments {0, 0, 1} with divisors {1, 2} give two wrap rows, a pulley row with 2 and a last
      // wrap row: four rows for three path entries. A jump over several segments still writes one
      // pulley, with the divisor of the segment reached.
      if (s > segment) {
        rows.push_back({{"mujoco:tendon_wrap_type", integer(int64_t(WrapType::PULLEY))},
                        {"mujoco:tendon_wrap_prm", AV::number(d)}});
        segment = s;
      }
    }
    const std::string p = wraps[size_t(t)].get_string();
    const int64_t k = shape_of(p);
    if (k < 0) throw rz::InvalidValue("wrap target " + p + " is not an imported shape");
    const bool site = is_site(b, k);
    if (!site) {
      const int32_t type = size_t(k) < b.shape_type.size() ? b.shape_type[size_t(k)] : -1;
      // MuJoCo wraps tendons only around spheres and cylinders. A shape without a recorded type
      // has -1 here and is refused too.
      if (type != int32_t(GeoType::SPHERE) && type != int32_t(GeoType::CYLINDER)) {
        throw rz::InvalidValue("wrap geometry " + p + " must be a sphere or cylinder");
      }
    }
    int64_t side = -1;
    if (!side_indices.empty()) {
      const int64_t j = side_indices[i];
      // -1 is a valid index and means that this entry has no side site.
      if (j < -1 || j >= int64_t(sides.size())) {
        throw rz::InvalidValue("mjc:sideSites:indices entry " + std::to_string(j) +
                               " is out of range");
      }
      // A side site only tells on which side of a geometry the tendon passes, so for a site the
      // index is checked for range and then ignored.
      if (!site && j >= 0) {
        const std::string q = sides[size_t(j)].get_string();
        side = shape_of(q);
        // A path that was not imported gives -1, which is_site rejects, so this one test covers
        // both failures.
        if (!is_site(b, side))
          throw rz::InvalidValue("side site " + q + " is not an imported site");
      }
    }
    rows.push_back(
        {{"mujoco:tendon_wrap_type", integer(int64_t(site ? WrapType::SITE : WrapType::GEOM))},
         {"mujoco:tendon_wrap_shape", integer(k)},
         {"mujoco:tendon_wrap_sidesite", integer(side)}});
  }
  return rows;
}

// Turns an InvalidValue from the parser into a warning, so that one malformed tendon does not stop
// the import. resolve_tendon_wrap_num catches the same error and reports 0 rows to match.
std::vector<Row> expand_mjc_tendon_wrap_rows(const usd::Prim& prim, const ImportContext& context) {
  try {
    return parse_mjc_spatial_tendon_wrap_rows(prim, context);
  } catch (const rz::InvalidValue& e) {
    warn("Skipping spatial MjcTendon " + path_of(prim) + ": " + e.what() + ".");
    return {};
  }
}

// Exactly one target is accepted; none or several throw InvalidValue.
std::string resolve_actuator_target_path(const usd::Prim& prim) {
  const std::vector<usd::Path> t = targets(prim, "mjc:target");
  if (t.empty()) {
    throw rz::InvalidValue("MjcActuator " + path_of(prim) +
                           " is missing a 'mjc:target' relationship");
  }
  if (t.size() > 1) {
    throw rz::InvalidValue("MjcActuator " + path_of(prim) +
                           " has unsupported number of targets: " + std::to_string(t.size()));
  }
  return t[0].get_string();
}

// The values of a custom attribute as text, or nothing when it is not registered. Custom
// frequencies store a dense list and other attributes a sparse map, where positions in the result
// count the stored values.
std::vector<std::string> get_registered_string_values(const ModelBuilder& builder,
                                                      const std::string& key) {
  const auto it = builder.custom_attributes.find(key);
  if (it == builder.custom_attributes.end()) return {};
  const CustomAttribute& a = *it->second;
  std::vector<std::string> out;
  const auto text_form = [](const AV& v) { return v.kind == AV::Kind::TEXT ? v.text : v.repr(); };
  if (a.is_custom_frequency()) {
    for (const AV& v : a.dense_values) out.push_back(text_form(v));
  } else {
    for (const auto& [index, v] : a.sparse_values) out.push_back(text_form(v));
  }
  return out;
}

// Tries DOF labels, then tendon labels, then site shapes, and the first match wins. Without a
// builder or a match only the path is filled in; the other fields keep their defaults.
ActuatorTarget resolve_actuator_target(const usd::Prim& prim, const ModelBuilder* builder) {
  ActuatorTarget out;
  out.path = resolve_actuator_target_path(prim);
  if (!builder) return out;
  for (const auto& [key, type] : {std::pair{"mujoco:joint_dof_label", TrnType::JOINT},
                                  std::pair{"mujoco:tendon_label", TrnType::TENDON}}) {
    const std::vector<std::string> labels = get_registered_string_values(*builder, key);
    const auto found = std::find(labels.begin(), labels.end(), out.path);
    if (found != labels.end()) {
      out.trntype = int32_t(type);
      out.index = int64_t(found - labels.begin());
      return out;
    }
  }
  for (size_t s = 0; s < builder->shape_label.size(); ++s) {
    // A shape that has the path as its label but is not a site does not match.
    if (builder->shape_label[s] == out.path && is_site(*builder, int64_t(s))) {
      out.trntype = int32_t(TrnType::SITE);
      out.index = 0;
      return out;
    }
  }
  return out;
}

std::optional<std::pair<double, double>> get_usd_range_if_authored(const usd::Prim& prim,
                                                                   const std::string& range) {
  const usd::Attribute lo = prim.get_attribute(range + ":min");
  const usd::Attribute hi = prim.get_attribute(range + ":max");
  const auto is_authored = [](const usd::Attribute& a) {
    return a && a.has_authored_value_or_samples();
  };
  // One authored bound is enough. The other then comes from its initial value, or 0 when it has
  // none: an authored maximum of 2 without a minimum attribute gives (0, 2).
  if (!is_authored(lo) && !is_authored(hi)) return std::nullopt;
  const auto bound = [&](const usd::Attribute& a) {
    if (!a) return 0.0;
    const std::optional<std::vector<double>> v = numbers(a.get_initial());
    if (!v) return 0.0;
    // A bound holding an array of several numbers is an error, not a missing value.
    if (v->size() != 1) {
      throw rz::InvalidValue(a.get_path().get_string() + " must hold one number");
    }
    return (*v)[0];
  };
  return std::pair{bound(lo), bound(hi)};
}

// Derives a control range from the target joint's limits, scaled about their middle by
// mjc:inheritRange. Whatever keeps the range from being derived, such as a target that is no
// joint, gives none; only malformed numbers throw.
std::optional<std::pair<double, double>> resolve_inheritrange_as_ctrlrange(
    const usd::Prim& prim, const ImportContext& context) {
  const std::optional<usd::Value> factor = authored(prim, "mjc:inheritRange");
  if (!factor) return std::nullopt;
  const std::optional<std::vector<double>> f = numbers(*factor);
  if (!f || f->size() != 1) throw rz::InvalidValue("mjc:inheritRange must be a number");
  // Written as a negation so that NaN is turned away together with zero and negative factors.
  if (!((*f)[0] > 0.0)) return std::nullopt;
  if (!context.result || !context.builder) return std::nullopt;
  std::string target;
  try {
    target = resolve_actuator_target_path(prim);
  } catch (const rz::InvalidValue&) {
    // A bad target is no error here; resolve_actuator_target_label throws for the same prim.
    return std::nullopt;
  }
  const ModelBuilder& b = *context.builder;
  const auto joint = context.result->path_joint_map.find(target);
  if (joint == context.result->path_joint_map.end()) return std::nullopt;
  const int j = joint->second;
  if (j < 0 || size_t(j) >= b.joint_qd_start.size()) return std::nullopt;
  // Only the joint's first DOF is looked at, also for joints with several.
  const int d = b.joint_qd_start[size_t(j)];
  if (d < 0 || size_t(d) >= b.joint_limit_lower.size()) return std::nullopt;
  // The reference position shifts both limits; a DOF without an entry of its own takes the
  // attribute's default.
  double q0 = 0.0;
  if (const auto ref = b.custom_attributes.find("mujoco:dof_ref");
      ref != b.custom_attributes.end()) {
    const CustomAttribute& a = *ref->second;
    const auto v = a.sparse_values.find(d);
    const std::vector<double> x =
        (v == a.sparse_values.end() ? a.default_value : v->second).flatten();
    if (x.empty())
      throw rz::InvalidValue("mujoco:dof_ref of DOF " + std::to_string(d) + " is not a number");
    q0 = x[0];
  }
  const double lower = b.joint_limit_lower[size_t(d)] + q0,
               upper = b.joint_limit_upper[size_t(d)] + q0;
  // Equal or reversed limits leave no range to scale.
  if (lower >= upper) return std::nullopt;
  // Limits -1 and 3 with factor 0.5 have centre 1 and half width 1, which gives the range 0 to 2.
  const double centre = (upper + lower) / 2.0, half = (upper - lower) / 2.0 * (*f)[0];
  return std::pair{centre - half, centre + half};
}

// The function's address serves as identity, so transformers made from the same function share it.
ValueTransformer usd_transformer(AV (*fn)(const AV&, const ImportContext&), const char* repr) {
  ValueTransformer t;
  t.call = fn;
  t.identity = reinterpret_cast<const void*>(fn);
  t.repr = repr;
  return t;
}

namespace {
// A transformer made for given attribute names, identified by its factory. It keeps nothing
// else alive: a kept object marks a hook made from a Python callable.
ValueTransformer made(std::function<AV(const AV&, const ImportContext&)> fn, const void* factory,
                      const char* repr) {
  ValueTransformer t;
  t.call = std::move(fn);
  t.identity = factory;
  t.repr = repr;
  return t;
}
}  // namespace

// The name is captured by value because the transformer outlives this call. Transformers for
// different names share the factory's address as identity.
ValueTransformer make_usd_range_transformer(const std::string& range_attr_name) {
  return made(
      [range_attr_name](const AV&, const ImportContext& c) {
        const auto r = get_usd_range_if_authored(prim_of(c), range_attr_name);
        return r ? pair_value(*r) : AV::none();
      },
      reinterpret_cast<const void*>(&make_usd_range_transformer),
      "make_usd_range_transformer.<locals>.transform");
}
// Uses the same test as the range transformer, so the flag is 1 exactly when that one returns a
// range.
ValueTransformer make_usd_has_range_transformer(const std::string& range_attr_name) {
  return made(
      [range_attr_name](const AV&, const ImportContext& c) {
        return integer(get_usd_range_if_authored(prim_of(c), range_attr_name) ? 1 : 0);
      },
      reinterpret_cast<const void*>(&make_usd_has_range_transformer),
      "make_usd_has_range_transformer.<locals>.transform");
}
ValueTransformer make_usd_limited_transformer(const std::string& limited_attr_name,
                                              const std::string&) {
  return made(
      [limited_attr_name](const AV&, const ImportContext& c) {
        const std::optional<usd::Value> v = authored(prim_of(c), limited_attr_name);
        // 2 stands for a limit that was not authored, apart from an explicit 0 or 1.
        return integer(v ? tristate(*v) : 2);
      },
      reinterpret_cast<const void*>(&make_usd_limited_transformer),
      "make_usd_limited_transformer.<locals>.transform");
}

AV parse_solref_mode_usd(const AV&, const ImportContext& c) {
  if (!c.prim) return AV::none();
  return integer(authored(*c.prim, "mjc:solref") ? SOLREF_MODE_RAW : SOLREF_MODE_MJCF_DEFAULT);
}
// Unlike parse_solref_mode_usd, an attribute that is not authored gives none here, not the default
// mode.
AV parse_solreflimit_mode_usd(const AV&, const ImportContext& c) {
  if (!c.prim || !authored(*c.prim, "mjc:solreflimit")) return AV::none();
  return integer(SOLREF_MODE_RAW);
}

// Factor from the scene's angle unit to radians. Degrees apply unless the scene says exactly
// "radian", so no scene means degrees as well.
double mjc_angle_scale(const usd::Prim* scene) {
  if (scene) {
    const usd::Attribute a = scene->get_attribute("mjc:compiler:angle");
    if (a && text(a.get_initial()).value_or("") == "radian") return 1.0;
  }
  return std::numbers::pi / 180.0;
}

AV parse_joint_angle_usd(const AV& value, const ImportContext& c) {
  double real = 0.0;
  if (value.kind == AV::Kind::TEXT) {
    size_t used = 0;
    try {
      real = std::stod(value.text, &used);
    } catch (const std::exception&) {
      // Text without a leading number and numbers out of range both make stod throw; a zero count
      // leads them to the same error.
      used = 0;
    }
    if (used == 0) throw rz::InvalidValue("could not convert string to float: " + value.repr());
  } else if (value.kind == AV::Kind::NUMBER) {
    real = value.numbers[0];
  } else {
    throw rz::WrongType("float() argument must be a string or a real number, not " + value.repr());
  }
  // Only revolute joints hold angles; on a prismatic joint the number is a length and stays as it
  // is. 90 in degrees becomes about 1.571 on a revolute joint and remains 90 on others.
  if (!c.prim || c.prim->get_type_name() != "PhysicsRevoluteJoint") return AV::number(real);
  return AV::number(real * mjc_angle_scale(c.physics_scene_prim));
}

// Produces one label per DOF, which resolve_actuator_target later searches for an actuator's
// target path. A revolute or prismatic joint uses its bare path, so an actuator aimed at the joint
// prim finds it.
AV resolve_joint_dof_label(const AV&, const ImportContext& c) {
  const usd::Prim& prim = prim_of(c);
  const std::string type = prim.get_type_name(), p = path_of(prim);
  std::vector<AV> labels;
  if (type == "PhysicsRevoluteJoint" || type == "PhysicsPrismaticJoint") {
    labels.push_back(AV::of_text(p));
  } else if (type == "PhysicsSphericalJoint") {
    for (const char* axis : {":rotX", ":rotY", ":rotZ"}) labels.push_back(AV::of_text(p + axis));
  } else if (type == "PhysicsJoint") {
    for (const char* axis : {"transX", "transY", "transZ", "rotX", "rotY", "rotZ"}) {
      const usd::Attribute lo = prim.get_attribute(std::string("limit:") + axis + ":physics:low");
      const usd::Attribute hi = prim.get_attribute(std::string("limit:") + axis + ":physics:high");
      if (!lo || !hi) continue;
      const auto l = numbers(lo.get_initial()), h = numbers(hi.get_initial());
      // An axis is free to move only if its low limit is below its high one; USD locks an axis by
      // reversing them. For a joint /arm/j with transX from -1 to 1 and rotZ from 0 to 0, the only
      // label is /arm/j:transX.
      if (l && h && l->size() == 1 && h->size() == 1 && (*l)[0] < (*h)[0]) {
        labels.push_back(AV::of_text(p + ":" + axis));
      }
    }
  } else if (type != "PhysicsFixedJoint") {
    // Fixed joints have no DOF and give an empty list silently; unknown types give the same list
    // with a warning.
    warn("Unsupported joint type for DOF name resolution: " + type);
  }
  return AV::list(std::move(labels));
}

AV resolve_prim_name(const AV&, const ImportContext& c) { return AV::of_text(path_of(prim_of(c))); }

AV resolve_actuator_target_label(const AV&, const ImportContext& c) {
  return AV::of_text(resolve_actuator_target_path(prim_of(c)));
}

// A target that was not found, or a missing builder, leaves the type negative and is reported as a
// joint.
AV resolve_actuator_transmission_type(const AV&, const ImportContext& c) {
  const ActuatorTarget t = resolve_actuator_target(prim_of(c), c.builder);
  return integer(t.trntype < 0 ? int64_t(TrnType::JOINT) : t.trntype);
}

// An authored control range wins over one inherited from the joint's limits.
AV transform_ctrlrange(const AV&, const ImportContext& c) {
  const usd::Prim& prim = prim_of(c);
  if (const auto r = get_usd_range_if_authored(prim, "mjc:ctrlRange")) return pair_value(*r);
  const auto inherited = resolve_inheritrange_as_ctrlrange(prim, c);
  return inherited ? pair_value(*inherited) : AV::none();
}
// Asks the same two sources as transform_ctrlrange, so the flag and the range cannot disagree.
AV transform_has_ctrlrange(const AV&, const ImportContext& c) {
  const usd::Prim& prim = prim_of(c);
  return integer(get_usd_range_if_authored(prim, "mjc:ctrlRange") ||
                 resolve_inheritrange_as_ctrlrange(prim, c));
}
// An authored limit setting wins, even one that switches limiting off. Otherwise an inherited
// range gives 1, and everything else 2.
AV transform_ctrllimited(const AV&, const ImportContext& c) {
  const usd::Prim& prim = prim_of(c);
  if (const std::optional<usd::Value> v = authored(prim, "mjc:ctrlLimited"))
    return integer(tristate(*v));
  return integer(resolve_inheritrange_as_ctrlrange(prim, c) ? 1 : 2);
}

// The number of joint entries stored so far is the index at which this tendon's entries will
// begin.
AV resolve_tendon_joint_adr(const AV&, const ImportContext& c) {
  if (!c.builder) return integer(0);
  const auto it = c.builder->custom_attributes.find("mujoco:tendon_joint");
  return integer(
      it == c.builder->custom_attributes.end() ? 0 : int64_t(it->second->dense_values.size()));
}
AV resolve_tendon_joint_num(const AV&, const ImportContext& c) {
  const usd::Prim& prim = prim_of(c);
  if (!c.builder) return integer(0);
  return integer(int64_t(parse_mjc_fixed_tendon_joint_entries(prim, *c.builder).size()));
}
// Wrap rows differ in the columns they set, since pulleys have no shape, so the start comes from
// the row count of the frequency and not from one column's length.
AV resolve_tendon_wrap_adr(const AV&, const ImportContext& c) {
  if (!c.builder) return integer(0);
  const auto it = c.builder->_custom_frequency_counts.find("mujoco:tendon_wrap");
  return integer(it == c.builder->_custom_frequency_counts.end() ? 0 : it->second);
}
AV resolve_tendon_wrap_num(const AV&, const ImportContext& c) {
  const usd::Prim& prim = prim_of(c);
  try {
    return integer(int64_t(parse_mjc_spatial_tendon_wrap_rows(prim, c).size()));
  } catch (const rz::InvalidValue&) {
    // No warning here, because expand_mjc_tendon_wrap_rows already gives one for the same tendon.
    return integer(0);
  }
}
AV resolve_tendon_type(const AV&, const ImportContext& c) {
  return integer(mjc_tendon_type(prim_of(c)));
}

}  // namespace rirura::mujoco
