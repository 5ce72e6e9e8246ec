// Body variants: alternative shape sets of one body laid out as shared shape rows.
#include <algorithm>

#include "rirura/sim/body_variants.h"
#include "rirura/sim/errors.h"
#include "rirura/sim/model_builder.h"
#include "ruzu/errors.h"

namespace rirura {

namespace {

// A declaration without the values of the builder it came from.
CustomAttribute declaration_only(const CustomAttribute& declaration) {
  // The argument belongs to another builder, so the values are cleared on a copy and the source
  // keeps its own.
  CustomAttribute copy = declaration;
  copy.clear_values();
  return copy;
}

}  // namespace

// Collects the names of attributes stored once per shape whose compaction policy is unset or
// "generic"; per-shape attributes with another policy are left out. add_body_variants passes the
// result on to the snapshot of the variants.
std::vector<std::string> ModelBuilder::_shape_row_attributes() {
  std::vector<std::string> names;
  for (const auto& [name, spec] : _builder_merge_attribute_specs()) {
    const bool per_shape = spec.frequency == Frequency(AttributeFrequency::SHAPE);
    const bool generic = !spec.compaction_policy || *spec.compaction_policy == "generic";
    if (per_shape && generic) names.push_back(name);
  }
  return names;
}

// Adds one shape to this builder by copying the row's seed shape out of its variant builder, then
// replacing what ties it to that builder. Returns the index of the new shape. The flags are still
// the seed's own at this point; add_body_variants overwrites them afterwards.
int ModelBuilder::_append_shape_row(const VariantShape& row, int body, int world,
                                    const std::string& label, const VariantSet& variants) {
  const ModelBuilder& source = *variants.builders.at(size_t(row.variant));
  const size_t i = size_t(row.shape);
  // Read before the lists grow, so it is the index the new row will have.
  const int shape = shape_count();
// Expanded for the entries of the builder list table; only lists with SHAPE frequency get a value.
// Each of those must grow by exactly one here, or the per-shape lists would stop lining up by
// index.
#define RIRURA_COPY_SHAPE_FIELD(T, name, frequency)                                  \
  if constexpr (AttributeFrequency::frequency == AttributeFrequency::SHAPE) {        \
    name.push_back(source.name.at(i));                                               \
  }
  RIRURA_BUILDER_LISTS(RIRURA_COPY_SHAPE_FIELD)
#undef RIRURA_COPY_SHAPE_FIELD
  shape_body[size_t(shape)] = body;
  // The copied world and label describe the shape inside the variant builder and mean nothing
  // here.
  shape_world[size_t(shape)] = world;
  shape_label[size_t(shape)] = label;
  for (const std::string& key : source.custom_attribute_order()) {
    const CustomAttribute& declaration = *source.custom_attributes.at(key);
    if (!(declaration.frequency == Frequency(AttributeFrequency::SHAPE))) continue;
    const auto value = declaration.sparse_values.find(int64_t(i));
    // Values are sparse: a shape with no entry has no explicit value, so none is written for the
    // new row.
    if (value == declaration.sparse_values.end()) continue;
    // Only the declaration is taken over. The source's values are keyed by its own shape indices,
    // which would point at unrelated shapes in this builder.
    if (!has_custom_attribute(key)) add_custom_attribute(declaration_only(declaration));
    _process_custom_attributes({shape}, false, {{key, value->second}},
                               Frequency(AttributeFrequency::SHAPE));
  }
  return shape;
}

// Gives an existing body several alternative shape sets, laid out as rows appended at the end of
// the shape lists. The checks written out here come before the first attribute or shape is added,
// so a rejected call does not leave half of the rows behind. A body can be given variants once.
void ModelBuilder::add_body_variants(int body, const std::vector<const ModelBuilder*>& variants,
                                     int initial,
                                     const std::optional<std::vector<std::string>>& labels) {
  if (body < 0 || body >= body_count()) {
    throw IndexOutOfRange("Body index " + std::to_string(body) + " out of range [0, " +
                          std::to_string(body_count()) + ").");
  }
  if (_body_variants.count(body)) {
    throw rz::InvalidValue("Body " + std::to_string(body) + " already has variants.");
  }
  if (variants.empty()) throw rz::InvalidValue("add_body_variants() requires at least one variant.");
  for (const auto& v : variants) {
    if (!v) throw rz::WrongType("add_body_variants() variants must be ModelBuilder instances.");
  }
  std::vector<std::string> names;
  if (labels) {
    names = *labels;
  } else {
    // Without explicit labels a variant is named after its first body, or gets an empty name if it
    // has no bodies.
    for (const auto& v : variants) names.push_back(v->body_count() > 0 ? v->body_label[0] : "");
  }
  if (names.size() != variants.size()) {
    throw rz::InvalidValue("Expected " + std::to_string(variants.size()) + " labels, got " +
                           std::to_string(names.size()) + ".");
  }
  if (initial < 0 || initial >= int(variants.size())) {
    throw IndexOutOfRange("Initial variant " + std::to_string(initial) + " out of range [0, " +
                          std::to_string(variants.size()) + ").");
  }
  const int world = body_world[size_t(body)];
  const int tail = shape_world.empty() ? -1 : shape_world.back();
  const bool world_shapes = std::any_of(shape_world.begin(), shape_world.end(),
                                        [](rz::int32 w) { return w >= 0; });
  // Rows go at the end of the shape lists, so the last shape must not belong to a later world. For
  // a body in world 1, a last shape in world 2 is rejected, and so is a global one (-1) that
  // follows shapes of world 0. If all shapes so far are global, the call passes.
  if (world >= 0 && (tail > world || (tail < 0 && world_shapes))) {
    throw rz::InvalidValue("Variants of body " + std::to_string(body) + " in world " +
                           std::to_string(world) +
                           " must be declared before shapes of later worlds or trailing global "
                           "shapes are added.");
  }
  for (const auto& v : variants) _validate_variant_builder(*this, *v);
  const std::shared_ptr<const VariantSet> set =
      _snapshot_variants(variants, names, _shape_row_attributes());
  // Planned from the snapshot, so the variant and shape indices in the rows refer to
  // set->builders.
  const std::vector<VariantRow> rows = _plan_variant_rows(*set, initial, body_label[size_t(body)]);

  // Every shape attribute a candidate carries, declared once and alike in every variant.
  std::map<std::string, std::shared_ptr<CustomAttribute>> declarations;
  // The map sorts by name; this list keeps the order in which new attributes were first met, which
  // is the order they are declared in.
  std::vector<std::string> order;
  for (const VariantRow& row : rows) {
    for (const VariantShape& c : row.candidates) {
      const ModelBuilder& source = *set->builders[size_t(c.variant)];
      for (const std::string& key : source.custom_attribute_order()) {
        const auto& declaration = source.custom_attributes.at(key);
        if (!(declaration->frequency == Frequency(AttributeFrequency::SHAPE))) continue;
        if (!declaration->sparse_values.count(c.shape)) continue;
        auto known = declarations.find(key);
        if (known == declarations.end()) {
          // This builder's own declaration, if there is one, is the reference the variants must
          // match; otherwise the first one met is.
          const auto own = custom_attributes.find(key);
          known = declarations.emplace(key, own != custom_attributes.end() ? own->second : declaration)
                      .first;
          if (own == custom_attributes.end()) order.push_back(key);
        }
        if (!CustomAttribute::specs_match(*known->second, *declaration)) {
          throw rz::InvalidValue("Variant shape custom attribute '" + key +
                                 "' is declared differently than in this builder or another "
                                 "variant.");
        }
      }
    }
  }
  // Done for all candidates up front, because _append_shape_row looks at the seed alone and would
  // miss an attribute carried only by another candidate.
  for (const std::string& key : order) add_custom_attribute(declaration_only(*declarations.at(key)));

  const int row_start = shape_count();
  for (const VariantRow& row : rows) {
    const int shape = _append_shape_row(row.seed, body, world, row.label, *set);
    int32_t flags = 0;
    for (const VariantShape& c : row.candidates) {
      // A row has the union of its candidates' flags: if one candidate collides and the seed does
      // not, the row still counts as colliding and gets its joint filter pairs below.
      flags |= set->builders[size_t(c.variant)]->shape_flags[size_t(c.shape)];
    }
    shape_flags[size_t(shape)] = flags;
    body_shapes[body].push_back(shape);
    if (has_flag(flags, ShapeFlags::COLLIDE_SHAPES)) _add_joint_collision_filter_pairs(shape, body);
  }
  _body_variants.emplace(body, BodyVariants(set, row_start, initial));
}

}  // namespace rirura
