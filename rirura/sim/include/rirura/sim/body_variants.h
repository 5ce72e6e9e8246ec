// Bodies with alternative shape sets (variants), one selected at a time. Each variant is given as
// a builder holding one body's shapes; the variants' shapes are mapped onto a fixed number of
// shape rows of the body (row r holds shape r of every variant that has one), the rows are
// ordinary builder shapes filled from the initial variant, and finalisation gives the model the
// tables that say which variant's shape occupies each row.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rirura {

class ModelBuilder;
class Model;

// One shape of a variant: its variant and its index in that variant's builder.
struct VariantShape {
  int variant = -1;
  int shape = -1;
};

// The variants of one body as given: private copies of their builders, their labels and the
// per-shape lists a row copies.
struct VariantSet {
  std::vector<std::shared_ptr<const ModelBuilder>> builders;
  std::vector<std::string> labels;
  std::vector<std::string> row_attributes;

  int variant_count() const { return int(builders.size()); }
  // The most shapes any variant has: the number of rows.
  int row_count() const;
  // The shape of `variant` in row `row`, or none (shape -1).
  VariantShape shape_in_row(int variant, int row) const;
};

// One shape row: the variant shape that fills it, its label, and every variant shape that can
// occupy it, in variant order.
struct VariantRow {
  VariantShape seed;
  std::string label;
  std::vector<VariantShape> candidates;
};

// What a body keeps: its variants, the first of its consecutive shape rows and the initial
// variant.
class BodyVariants {
 public:
  BodyVariants(std::shared_ptr<const VariantSet> variants, int row_start, int initial);

  const VariantSet& variants() const { return *variants_; }
  int row_start() const { return row_start_; }
  int row_count() const { return variants_->row_count(); }
  int initial() const { return initial_; }
  // The same variants with every shape index moved by `shape_offset`.
  BodyVariants shifted(int shape_offset) const;
  // The flags row `row` has while `variant` is selected: that variant's shape's flags, or 0 when
  // it has no shape in the row.
  int32_t row_flags(int variant, int row) const;

 private:
  std::shared_ptr<const VariantSet> variants_;
  int row_start_;
  int initial_;
};

// Throws rz::InvalidValue "A variant builder holds the shapes of one body; got {n} bodies.",
// "A variant builder must not hold joints; got {n}." and "A variant builder must not hold
// particles; got {n}." for a builder that cannot serve as a variant.
void _validate_variant_builder(const ModelBuilder& builder, const ModelBuilder& variant);
std::shared_ptr<const VariantSet> _snapshot_variants(
    const std::vector<const ModelBuilder*>& variants,
    const std::vector<std::string>& labels, const std::vector<std::string>& row_attributes);
// Row r is seeded by the initial variant's shape r, or else by the first variant that has one;
// its label is the seed's label, or "{body_label}_row_{r}" when that is empty.
std::vector<VariantRow> _plan_variant_rows(const VariantSet& variants, int initial,
                                           const std::string& body_label);

// Finalisation's view of the variant rows: every row becomes a model shape, and the last step
// writes the variant tables and gives each row the flags of its initial variant.
class VariantShapeRows {
 public:
  explicit VariantShapeRows(const ModelBuilder& builder);
  // The number of shape rows the model keeps.
  int split(const ModelBuilder& builder, Model& model) const;
  void finalize(const ModelBuilder& builder, Model& model, bool validate_inertia) const;
};

}  // namespace rirura
