// Tendons: route checks, guide normalisation, and the tendon, guide and segment records.
#include <cmath>
#include <cstdlib>

#include "rirura/sim/errors.h"
#include "rirura/sim/model_builder.h"
#include "ruzu/errors.h"

namespace rirura {

// Turns a tendon route given as loosely typed attribute values into typed rows in the builder's
// tendon, guide and segment arrays. add_tendon works in two phases: it first checks the custom
// attributes and each guide, collecting normalised copies, and only then appends to the arrays, so
// a route refused by its checks leaves no partial tendon behind. The helpers convert numbers,
// numeric texts and sequences, and return an empty optional on bad input so that add_tendon can
// choose the error message. Row indices for custom attributes are worked out before the rows
// exist, which ties the append order to the order of the batches.
const char* tendon_guide_type_name(TendonGuideType type) {
  static constexpr const char* kNames[] = {"ATTACHMENT", "ROLLER", "PINHOLE"};
  return kNames[int(type)];
}

// Range-checks before the cast, so a code below zero or above PINHOLE gives an empty optional
// instead of an enum value that tendon_guide_type_name would use to index past its table.
std::optional<TendonGuideType> tendon_guide_type_from_int(int64_t value) {
  if (value < 0 || value > int64_t(TendonGuideType::PINHOLE)) return std::nullopt;
  return TendonGuideType(value);
}

namespace {

// A value as the interpreter's str() shows it.
std::string plain_text(const AttributeValue& v) {
  if (v.kind == AttributeValue::Kind::TEXT) return v.text;
  return v.repr();
}

// The interpreter's float(): numbers and numeric texts; nothing else.
std::optional<double> to_float(const AttributeValue& v) {
  if (v.kind == AttributeValue::Kind::NUMBER) return v.numbers[0];
  if (v.kind != AttributeValue::Kind::TEXT) return std::nullopt;
  // Blank text has no first non-space character and must leave here, since substr with npos as its
  // start would throw.
  const size_t first = v.text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return std::nullopt;
  const size_t last = v.text.find_last_not_of(" \t\n\r\f\v");
  const std::string trimmed = v.text.substr(first, last - first + 1);
  char* end = nullptr;
  const double value = std::strtod(trimmed.c_str(), &end);
  // strtod stops at the first character it can't use, so the whole trimmed text must have been
  // consumed: " 1.5 " gives 1.5, while "1.5x" and "1 2" give none.
  if (end != trimmed.c_str() + trimmed.size()) return std::nullopt;
  return value;
}

// Each element of a sequence as a float; none when the value is no sequence or an element is no
// number.
std::optional<std::vector<double>> to_floats(const AttributeValue& v) {
  std::vector<double> out;
  switch (v.kind) {
    case AttributeValue::Kind::COMPONENTS:
      return v.numbers;
    case AttributeValue::Kind::LIST:
      for (const AttributeValue& item : v.items) {
        const std::optional<double> f = to_float(item);
        if (!f) return std::nullopt;
        out.push_back(*f);
      }
      return out;
    // Text counts as a sequence of its characters, so "123" becomes 1, 2, 3, while "1.5" fails on
    // the dot. An empty text or list yields an empty vector rather than none, and the caller's
    // length check has to refuse it.
    case AttributeValue::Kind::TEXT:
      for (char c : v.text) {
        const std::optional<double> f = to_float(AttributeValue::of_text(std::string(1, c)));
        if (!f) return std::nullopt;
        out.push_back(*f);
      }
      return out;
    default:
      return std::nullopt;
  }
}

// One guide after checking and narrowing to float. These copies wait in a local vector until the
// whole route has passed.
struct NormalisedGuide {
  int body;
  TendonGuideType type;
  float radius, mu, compliance, damping, rest_length;
  int orientation;
  bool dynamic;
  rz::vec3f offset, axis;
};

// One set of custom attributes with the row it will belong to. The pointer refers to a map owned
// by the caller's guide or argument, so a batch must not outlive the add_tendon call.
struct Batch {
  int64_t index;
  const ModelBuilder::CustomValues* values;
  AttributeFrequency frequency;
};

}  // namespace

int ModelBuilder::add_tendon(const std::vector<const TendonGuide*>& route,
                             const std::optional<std::string>& label,
                             const CustomValues& custom_attributes) {
  if (route.size() < 2) throw rz::InvalidValue("A tendon requires at least two route guides");
  std::vector<Batch> batches{{tendon_count(), &custom_attributes, AttributeFrequency::TENDON}};
  for (size_t i = 0; i < route.size(); ++i) {
    const TendonGuide* guide = route[i];
    if (!guide) throw rz::WrongType("Each tendon route entry must be a TendonGuide");
    // The guide arrays haven't grown yet, so guide i will land i rows past the current count: with
    // 5 guides present, a route of three takes rows 5, 6 and 7.
    batches.push_back({tendon_guide_count() + int64_t(i), &guide->custom_attributes,
                       AttributeFrequency::TENDON_GUIDE});
    if (i == 0 && !guide->segment_custom_attributes.empty()) {
      throw rz::InvalidValue(
          "The first tendon guide has no incoming segment for custom attributes");
    }
    // A segment belongs to the guide at its far end, so guide i owns segment i - 1 of this route
    // and guide 0 owns none. With 4 segments present, guide 1 describes row 4.
    if (i >= 1) {
      batches.push_back({tendon_segment_count() + int64_t(i) - 1, &guide->segment_custom_attributes,
                         AttributeFrequency::TENDON_SEGMENT});
    }
  }
  // Names and frequencies are checked for the whole route before anything is stored. An attribute
  // declared for guides is refused on a segment or on the tendon, even though its name exists.
  for (const Batch& batch : batches) {
    for (const auto& [name, value] : *batch.values) {
      const auto it = this->custom_attributes.find(name);
      if (it == this->custom_attributes.end()) {
        throw AttributeMissing("Custom attribute '" + name +
                               "' is not defined; declare it with add_custom_attribute()");
      }
      if (!(it->second->frequency == Frequency(batch.frequency))) {
        throw rz::InvalidValue("Custom attribute '" + name + "' has frequency " +
                               frequency_text(it->second->frequency) + ", expected " +
                               frequency_text(batch.frequency));
      }
    }
  }

  std::optional<int> world;
  bool previous_dynamic = false;
  std::vector<NormalisedGuide> guides;
  for (size_t i = 0; i < route.size(); ++i) {
    const TendonGuide& g = *route[i];
    NormalisedGuide n;
    const bool integral = g.body.kind == AttributeValue::Kind::NUMBER && g.body.integral;
    if (!integral || g.body.numbers[0] < -1 || g.body.numbers[0] >= body_count()) {
      throw rz::InvalidValue("Tendon guide body index " + plain_text(g.body) + " is out of range");
    }
    n.body = int(g.body.numbers[0]);
    // Body -1 has no entry in body_world, so such a guide takes the builder's current world. It
    // can therefore clash with a body guide from another world.
    const int guide_world = n.body >= 0 ? body_world[size_t(n.body)] : current_world_;
    if (world && *world != guide_world) {
      throw rz::InvalidValue("All guides in a tendon must belong to the same world");
    }
    world = guide_world;
    const std::optional<double> type_code = to_float(g.guide_type);
    // Only a real number may name the type: the text "1" converts but is still refused. The
    // fraction test lets 1.0 through and stops 1.5, which the integer cast would otherwise cut to
    // 1.
    const std::optional<TendonGuideType> type =
        g.guide_type.kind == AttributeValue::Kind::NUMBER && std::floor(*type_code) == *type_code
            ? tendon_guide_type_from_int(int64_t(*type_code))
            : std::nullopt;
    if (!type) {
      throw rz::InvalidValue("Invalid tendon guide type: " + plain_text(g.guide_type));
    }
    n.type = *type;
    const bool orientation_number = g.orientation.kind == AttributeValue::Kind::NUMBER;
    if (!orientation_number ||
        (g.orientation.numbers[0] != -1.0 && g.orientation.numbers[0] != 1.0)) {
      throw rz::InvalidValue("Tendon guide orientation must be -1 or 1");
    }
    n.orientation = int(g.orientation.numbers[0]);
    const std::pair<const char*, const AttributeValue*> materials[] = {
        {"radius", &g.radius},
        {"friction coefficient", &g.mu},
        {"compliance", &g.compliance},
        {"damping", &g.damping},
        {"rest length", &g.rest_length}};
    // Runs parallel to the materials table above; an entry added or moved in one must be matched
    // in the other, or a value lands in the wrong field.
    float* targets[] = {&n.radius, &n.mu, &n.compliance, &n.damping, &n.rest_length};
    for (size_t k = 0; k < 5; ++k) {
      const std::string name = materials[k].first;
      const std::optional<double> value = to_float(*materials[k].second);
      if (!value) throw rz::InvalidValue("Tendon " + name + " must be finite");
      // Rest length alone may be negative, because -1 is its default.
      if (!std::isfinite(*value) || (name != "rest length" && *value < 0.0)) {
        throw rz::InvalidValue("Tendon " + name + " must be finite and non-negative");
      }
      *targets[k] = float(*value);
    }
    // Tested after narrowing, so a radius such as 1e-50, which becomes 0 as a float, is refused as
    // well. Negative values were already stopped in the loop above.
    if (n.type == TendonGuideType::ROLLER && n.radius == 0.0f) {
      throw rz::InvalidValue("ROLLER tendon guides require a positive radius");
    }
    if (i == 0 && (n.compliance != 0.0f || n.damping != 0.0f || n.rest_length != -1.0f)) {
      throw rz::InvalidValue(
          "The first tendon guide has no incoming segment; leave its material parameters at "
          "defaults");
    }
    const std::optional<std::vector<double>> offset = to_floats(g.offset);
    const std::optional<std::vector<double>> axis = offset ? to_floats(g.axis) : std::nullopt;
    if (!offset || !axis) {
      throw rz::InvalidValue("Tendon guide offset and axis must contain three finite values");
    }
    if (offset->size() != 3 || axis->size() != 3) {
      throw rz::InvalidValue("Tendon guide offset and axis must each contain three values");
    }
    for (const std::vector<double>* values : {&*offset, &*axis}) {
      for (double v : *values) {
        if (!std::isfinite(v))
          throw rz::InvalidValue("Tendon guide offset and axis must be finite");
      }
    }
    // Finite components can still have an overflowing length, hence the second test. Dividing in
    // double before narrowing turns (0, 3, 4), of length 5, into (0, 0.6, 0.8).
    const double length = std::hypot((*axis)[0], (*axis)[1], (*axis)[2]);
    if (length == 0.0 || !std::isfinite(length)) {
      throw rz::InvalidValue("Tendon guide axis must be non-zero and have finite length");
    }
    n.offset = rz::vec3f(float((*offset)[0]), float((*offset)[1]), float((*offset)[2]));
    n.axis = rz::vec3f(float((*axis)[0] / length), float((*axis)[1] / length),
                       float((*axis)[2] / length));
    n.dynamic = g.dynamic;
    if (g.dynamic) {
      if (n.type != TendonGuideType::ROLLER) {
        throw rz::InvalidValue("dynamic routing is only supported for ROLLER tendon guides");
      }
      if (i == 0 || i == route.size() - 1) {
        throw rz::InvalidValue("A dynamic ROLLER tendon guide must have guides on both sides");
      }
      if (previous_dynamic) {
        throw rz::InvalidValue("Consecutive dynamic ROLLER tendon guides are not supported");
      }
    }
    // Updated for static guides too, so only direct neighbours clash: two dynamic rollers with a
    // pinhole between them are accepted.
    previous_dynamic = g.dynamic;
    guides.push_back(n);
  }

  const int index = tendon_count();
  tendon_label.push_back(label && !label->empty() ? *label : "tendon_" + std::to_string(index));
  tendon_world.push_back(*world);
  // Must be taken before this tendon's guides are pushed, since it records where they begin.
  tendon_start.push_back(rz::int32(tendon_guide_body.size()));
  for (size_t i = 0; i < guides.size(); ++i) {
    const NormalisedGuide& n = guides[i];
    tendon_guide_body.push_back(n.body);
    tendon_guide_type.push_back(int32_t(n.type));
    tendon_guide_radius.push_back(n.radius);
    tendon_guide_orientation.push_back(n.orientation);
    tendon_guide_mu.push_back(n.mu);
    tendon_guide_flags.push_back(n.dynamic ? int32_t(TendonGuideFlags::DYNAMIC) : 0);
    tendon_guide_offset.push_back(n.offset);
    tendon_guide_axis.push_back(n.axis);
    // A route of n guides adds n - 1 segments, so the segment arrays fall one row further behind
    // with each tendon. Two tendons of three guides start at guide rows 0 and 3 but at segment
    // rows 0 and 2.
    if (i > 0) {
      tendon_segment_compliance.push_back(n.compliance);
      tendon_segment_damping.push_back(n.damping);
      tendon_segment_rest_length.push_back(n.rest_length);
    }
  }
  // Runs last because the batch indices refer to rows that exist only after the pushes above.
  for (const Batch& batch : batches) {
    _process_custom_attributes({batch.index}, false, *batch.values, batch.frequency);
  }
  return index;
}

}  // namespace rirura
