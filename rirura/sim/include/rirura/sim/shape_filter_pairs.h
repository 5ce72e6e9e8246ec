// The builder's store of shape pairs that never collide: pairs added one by one, and compact
// blocks for replicated content, each block one copy of a shared template of local pairs shifted
// by the copy's first shape index. Blocks that come from one template share the very same
// template object, so finalisation can group and validate them per template instead of per copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "rirura/sim/model.h"

namespace rirura {

// An immutable tuple of local pairs; identity (the pointer) is what blocks share.
using ShapePairTemplate = std::shared_ptr<const std::vector<ShapePair>>;

struct ShapeCollisionFilterBlock {
  int64_t shape_start = 0;
  ShapePairTemplate local_pairs;
  std::optional<int> world;
  int64_t shape_count = 0;

  // Field-wise: templates compare by content.
  bool operator==(const ShapeCollisionFilterBlock& other) const;
};

class BuilderShapeCollisionFilterPairs {
 public:
  using Entry = std::variant<ShapePair, ShapeCollisionFilterBlock>;

  // The number of pairs the store stands for (blocks are not expanded to count).
  size_t size() const { return pair_count_; }
  bool empty() const { return pair_count_ == 0; }
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<ShapePair> explicit_pairs() const;
  std::vector<ShapeCollisionFilterBlock> blocks() const;
  // Every pair in insertion order, blocks expanded; the same object until the store changes.
  const ShapePairTemplate& template_pairs() const;
  void append(ShapePair pair);
  // One block of `local_pairs` shifted by `shape_offset`; an empty template adds nothing.
  void extend_offset(ShapePairTemplate local_pairs, int64_t shape_offset,
                     std::optional<int> world = std::nullopt, int64_t shape_count = 0);
  void extend_offset(const std::vector<ShapePair>& local_pairs, int64_t shape_offset,
                     std::optional<int> world = std::nullopt, int64_t shape_count = 0);

 private:
  std::vector<Entry> entries_;
  size_t pair_count_ = 0;
  mutable ShapePairTemplate template_cache_;
};

// The plain form the pairs take once they are handed out as a list: shared so that a caller who
// holds it sees and makes changes to the builder's pairs.
struct ShapePairList {
  std::vector<ShapePair> pairs;
};

// The builder's pairs in one of two forms: compact (the store) until they are first read as a
// list or assigned, plain (a list) from then on. Copies of a builder copy the pairs.
class ShapeCollisionFilterPairsField {
 public:
  ShapeCollisionFilterPairsField() = default;
  ShapeCollisionFilterPairsField(const ShapeCollisionFilterPairsField& other);
  ShapeCollisionFilterPairsField& operator=(const ShapeCollisionFilterPairsField& other);
  ShapeCollisionFilterPairsField(ShapeCollisionFilterPairsField&&) = default;
  ShapeCollisionFilterPairsField& operator=(ShapeCollisionFilterPairsField&&) = default;

  bool compact() const { return !list_; }
  // The compact store; only while compact().
  BuilderShapeCollisionFilterPairs& store();
  const BuilderShapeCollisionFilterPairs& store() const;
  // The plain list; turns a compact store into a list of its expanded pairs for good.
  const std::shared_ptr<ShapePairList>& as_list();
  // The plain list, only when not compact().
  const ShapePairList& list() const;
  void assign(std::vector<ShapePair> pairs);
  void assign(std::shared_ptr<ShapePairList> list);
  bool empty() const { return list_ ? list_->pairs.empty() : store_.empty(); }
  size_t size() const { return list_ ? list_->pairs.size() : store_.size(); }
  // Appends as given, to whichever form holds the pairs.
  void append(ShapePair pair);
  // All pairs as one template; cached on the list's identity and length in the plain form.
  ShapePairTemplate materialized_template() const;

 private:
  BuilderShapeCollisionFilterPairs store_;
  std::shared_ptr<ShapePairList> list_;
  struct TemplateCache {
    std::weak_ptr<const ShapePairList> list;
    size_t length = 0;
    ShapePairTemplate pairs;
  };
  mutable TemplateCache merge_template_;
};

// One code per pair (first, second), equal for equal ordered pairs; the same encoding as the
// model's packed filter (first in the high 32 bits).
std::vector<int64_t> _pack_shape_pair_codes(std::span<const int64_t> first,
                                            std::span<const int64_t> second);

}  // namespace rirura
