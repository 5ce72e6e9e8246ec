/*
 * Lets one body hold alternative sets of shapes by giving it a block of shape rows, in which row r
 * stands for shape r of the chosen variant. The variants' builders are copied into a shared set,
 * rows are planned from that set, and finalize writes the lookup tables and the initial variant's
 * shape flags into the model. A variant with fewer shapes than the block has rows leaves its
 * surplus rows empty, with flags 0.
 */
#include "rirura/sim/body_variants.h"

#include <algorithm>

#include "rirura/sim/model.h"
#include "rirura/sim/model_builder.h"
#include "ruzu/errors.h"

namespace rirura {

// Variants share rows instead of stacking them, so the largest one sets the size: variants with 2
// and 5 shapes need 5 rows, not 7. An empty set gives 0.
int VariantSet::row_count() const {
  int rows = 0;
  for (const auto& b : builders) rows = std::max(rows, b->shape_count());
  return rows;
}

// A variant that is too short for the row yields the default VariantShape, which callers recognise
// by its negative shape. An invalid variant index throws through at().
VariantShape VariantSet::shape_in_row(int variant, int row) const {
  return row < builders.at(size_t(variant))->shape_count() ? VariantShape{variant, row}
                                                            : VariantShape{};
}

BodyVariants::BodyVariants(std::shared_ptr<const VariantSet> variants, int row_start, int initial)
    : variants_(std::move(variants)), row_start_(row_start), initial_(initial) {}

// The result shares the same variant set and only its first row moves: a start of 4 shifted by 10
// becomes 14.
BodyVariants BodyVariants::shifted(int shape_offset) const {
  return BodyVariants(variants_, row_start_ + shape_offset, initial_);
}

int32_t BodyVariants::row_flags(int variant, int row) const {
  const VariantShape s = variants_->shape_in_row(variant, row);
  return s.shape < 0 ? 0 : variants_->builders[size_t(variant)]->shape_flags[size_t(s.shape)];
}

void _validate_variant_builder(const ModelBuilder&, const ModelBuilder& variant) {
  if (variant.body_count() > 1) {
    throw rz::InvalidValue("A variant builder holds the shapes of one body; got " +
                           std::to_string(variant.body_count()) + " bodies.");
  }
  if (variant.joint_count() > 0) {
    throw rz::InvalidValue("A variant builder must not hold joints; got " +
                           std::to_string(variant.joint_count()) + ".");
  }
  if (variant.particle_count() > 0) {
    throw rz::InvalidValue("A variant builder must not hold particles; got " +
                           std::to_string(variant.particle_count()) + ".");
  }
}

std::shared_ptr<const VariantSet> _snapshot_variants(
    const std::vector<const ModelBuilder*>& variants,
    const std::vector<std::string>& labels, const std::vector<std::string>& row_attributes) {
  auto set = std::make_shared<VariantSet>();
  // The builders are copied, so the set does not depend on the caller's pointers staying valid.
  // None of them may be null.
  for (const auto& v : variants) set->builders.push_back(std::make_shared<ModelBuilder>(*v));
  set->labels = labels;
  set->row_attributes = row_attributes;
  return set;
}

std::vector<VariantRow> _plan_variant_rows(const VariantSet& variants, int initial,
                                           const std::string& body_label) {
  std::vector<VariantRow> rows;
  for (int r = 0; r < variants.row_count(); ++r) {
    VariantRow row;
    for (int v = 0; v < variants.variant_count(); ++v) {
      const VariantShape s = variants.shape_in_row(v, r);
      if (s.shape >= 0) row.candidates.push_back(s);
    }
    const VariantShape own = variants.shape_in_row(initial, r);
    // The candidates cannot be empty here, because r is below the largest shape count. With shape
    // counts 1 and 3 and initial 0, row 0 is seeded by variant 0, and rows 1 and 2 by variant 1.
    row.seed = own.shape >= 0 ? own : row.candidates.front();
    row.label = variants.builders[size_t(row.seed.variant)]->shape_label[size_t(row.seed.shape)];
    if (row.label.empty()) row.label = body_label + "_row_" + std::to_string(r);
    rows.push_back(std::move(row));
  }
  return rows;
}

VariantShapeRows::VariantShapeRows(const ModelBuilder&) {}

int VariantShapeRows::split(const ModelBuilder& builder, Model&) const {
  return builder.shape_count();
}

void VariantShapeRows::finalize(const ModelBuilder& builder, Model& model, bool) const {
  std::vector<rz::int32> body, shape_start, shape_count, start, count, selected, flags_start,
      flags;
  std::vector<std::string> labels;
  // Flags are edited in this host list and written back once at the end.
  std::vector<rz::int32> shape_flags = model.shape_flags.numpy();
  for (const auto& [b, record] : builder._body_variants) {
    const VariantSet& set = record.variants();
    body.push_back(b);
    shape_start.push_back(record.row_start());
    shape_count.push_back(record.row_count());
    // Labels and flags of all records are joined end to end, so both start offsets must be taken
    // before this record's entries are appended.
    start.push_back(rz::int32(labels.size()));
    count.push_back(set.variant_count());
    selected.push_back(record.initial());
    flags_start.push_back(rz::int32(flags.size()));
    labels.insert(labels.end(), set.labels.begin(), set.labels.end());
    // Flags are stored variant by variant, so variant v, row r sits at flags_start + v * row_count
    // + r. With 3 rows, variant 1 row 2 is 5 places after the start.
    for (int v = 0; v < set.variant_count(); ++v) {
      for (int r = 0; r < record.row_count(); ++r) flags.push_back(record.row_flags(v, r));
    }
    // The model starts out with the initial variant: rows it does not fill get flags 0, whatever
    // the seed shape's flags were.
    for (int r = 0; r < record.row_count(); ++r) {
      shape_flags.at(size_t(record.row_start() + r)) = record.row_flags(record.initial(), r);
    }
  }
  const rz::Device* device = &model.device();
  const auto to_array = [device](const std::vector<rz::int32>& values) {
    return rz::from_values<rz::int32>(std::span<const rz::int32>(values), device);
  };
  model.body_variant_body = to_array(body);
  model.body_variant_shape_start = to_array(shape_start);
  model.body_variant_shape_count = to_array(shape_count);
  model.body_variant_start = to_array(start);
  model.body_variant_count = to_array(count);
  model.body_variant_selected = to_array(selected);
  model.body_variant_flags_start = to_array(flags_start);
  model.body_variant_shape_flags = to_array(flags);
  model.body_variant_label = std::move(labels);
  if (!builder._body_variants.empty()) model.shape_flags.assign(std::span<const rz::int32>(shape_flags));
}

}  // namespace rirura
