/*
 * Stores shape index pairs for a collision filter compactly and expands them on demand. The
 * compact store keeps single pairs and blocks in the order they were added; a block shares a list
 * of local pairs and adds a start index to them. The field class uses that store until as_list or
 * assign switches it to a plain list, after which store() fails its check and list() becomes
 * usable. materialized_template gives one flat list from either form.
 */
#include "rirura/sim/shape_filter_pairs.h"

#include "base/check.h"

namespace rirura {

// Blocks sharing one list match by pointer without comparing pairs; otherwise the contents decide,
// and a null list equals an empty one.
bool ShapeCollisionFilterBlock::operator==(const ShapeCollisionFilterBlock& other) const {
  const auto pairs_of = [](const ShapePairTemplate& t) {
    return t ? *t : std::vector<ShapePair>{};
  };
  return shape_start == other.shape_start && world == other.world &&
         shape_count == other.shape_count &&
         (local_pairs == other.local_pairs || pairs_of(local_pairs) == pairs_of(other.local_pairs));
}

// Pairs held in blocks are not expanded here; template_pairs does that.
std::vector<ShapePair> BuilderShapeCollisionFilterPairs::explicit_pairs() const {
  std::vector<ShapePair> out;
  for (const Entry& e : entries_) {
    if (const auto* pair = std::get_if<ShapePair>(&e)) out.push_back(*pair);
  }
  return out;
}

std::vector<ShapeCollisionFilterBlock> BuilderShapeCollisionFilterPairs::blocks() const {
  std::vector<ShapeCollisionFilterBlock> out;
  for (const Entry& e : entries_) {
    if (const auto* block = std::get_if<ShapeCollisionFilterBlock>(&e)) out.push_back(*block);
  }
  return out;
}

// Expands all entries on first use and keeps the result until the next append or extend_offset.
// The reference is to the cache member itself, so a caller that needs the list beyond such a
// change must copy the shared pointer.
const ShapePairTemplate& BuilderShapeCollisionFilterPairs::template_pairs() const {
  if (!template_cache_) {
    auto pairs = std::make_shared<std::vector<ShapePair>>();
    pairs->reserve(pair_count_);
    for (const Entry& e : entries_) {
      if (const auto* pair = std::get_if<ShapePair>(&e)) {
        pairs->push_back(*pair);
        continue;
      }
      const auto& block = std::get<ShapeCollisionFilterBlock>(e);
      const auto start = int32_t(block.shape_start);
      // A block starting at 10 turns the local pair (0, 2) into (10, 12).
      for (const auto& [a, b] : *block.local_pairs) pairs->emplace_back(start + a, start + b);
    }
    YARVEL_CHECK(pairs->size() == pair_count_, "the pair count matches the stored pairs");
    template_cache_ = std::move(pairs);
  }
  return template_cache_;
}

void BuilderShapeCollisionFilterPairs::append(ShapePair pair) {
  entries_.emplace_back(pair);
  ++pair_count_;
  template_cache_.reset();
}

void BuilderShapeCollisionFilterPairs::extend_offset(ShapePairTemplate local_pairs,
                                                     int64_t shape_offset, std::optional<int> world,
                                                     int64_t shape_count) {
  // Empty blocks are never stored, so template_pairs can dereference local_pairs without a null
  // test.
  if (!local_pairs || local_pairs->empty()) return;
  // Read before the pointer is moved into the entry.
  const size_t n = local_pairs->size();
  entries_.emplace_back(
      ShapeCollisionFilterBlock{shape_offset, std::move(local_pairs), world, shape_count});
  pair_count_ += n;
  template_cache_.reset();
}

// Copies the pairs into a new shared list, for callers that do not hold one already.
void BuilderShapeCollisionFilterPairs::extend_offset(const std::vector<ShapePair>& local_pairs,
                                                     int64_t shape_offset, std::optional<int> world,
                                                     int64_t shape_count) {
  extend_offset(std::make_shared<const std::vector<ShapePair>>(local_pairs), shape_offset, world,
                shape_count);
}

// The plain list is copied deeply, so appending to one field does not change the other. The cached
// template is not taken over, as it belongs to the other field's list.
ShapeCollisionFilterPairsField::ShapeCollisionFilterPairsField(
    const ShapeCollisionFilterPairsField& other)
    : store_(other.store_),
      list_(other.list_ ? std::make_shared<ShapePairList>(*other.list_) : nullptr) {}

ShapeCollisionFilterPairsField& ShapeCollisionFilterPairsField::operator=(
    const ShapeCollisionFilterPairsField& other) {
  if (this != &other) {
    store_ = other.store_;
    list_ = other.list_ ? std::make_shared<ShapePairList>(*other.list_) : nullptr;
    merge_template_ = {};
  }
  return *this;
}

BuilderShapeCollisionFilterPairs& ShapeCollisionFilterPairsField::store() {
  YARVEL_CHECK(compact(), "the compact store is read only while the pairs are compact");
  return store_;
}

const BuilderShapeCollisionFilterPairs& ShapeCollisionFilterPairsField::store() const {
  YARVEL_CHECK(compact(), "the compact store is read only while the pairs are compact");
  return store_;
}

// Switches to the plain form on first call. The returned pointer is the field's own list, so edits
// made through it show up here.
const std::shared_ptr<ShapePairList>& ShapeCollisionFilterPairsField::as_list() {
  if (!list_) {
    // The pairs must be expanded before the store is emptied on the next line.
    list_ = std::make_shared<ShapePairList>(ShapePairList{*store_.template_pairs()});
    store_ = {};
  }
  return list_;
}

const ShapePairList& ShapeCollisionFilterPairsField::list() const {
  YARVEL_CHECK(!compact(), "the plain list is read only once the pairs are plain");
  return *list_;
}

void ShapeCollisionFilterPairsField::assign(std::vector<ShapePair> pairs) {
  assign(std::make_shared<ShapePairList>(ShapePairList{std::move(pairs)}));
}

// Shares the caller's list rather than copying it, and drops the compact pairs.
void ShapeCollisionFilterPairsField::assign(std::shared_ptr<ShapePairList> list) {
  YARVEL_CHECK(list != nullptr, "an assigned pair list exists");
  list_ = std::move(list);
  store_ = {};
}

void ShapeCollisionFilterPairsField::append(ShapePair pair) {
  if (list_) {
    list_->pairs.push_back(pair);
  } else {
    store_.append(pair);
  }
}

ShapePairTemplate ShapeCollisionFilterPairsField::materialized_template() const {
  if (!list_) return store_.template_pairs();
  // The cached copy is reused while it stems from the same list at the same length, so an append
  // leads to a new copy. The list is held weakly, so the cache does not keep a replaced list
  // alive.
  if (merge_template_.pairs && merge_template_.list.lock() == list_ &&
      merge_template_.length == list_->pairs.size()) {
    return merge_template_.pairs;
  }
  merge_template_ = {list_, list_->pairs.size(),
                     std::make_shared<const std::vector<ShapePair>>(list_->pairs)};
  return merge_template_.pairs;
}

// Packs each pair in the order given, without putting the smaller index first: 2 and 5 give 2 *
// 2^32 + 5. Only the low 32 bits of each index are kept.
std::vector<int64_t> _pack_shape_pair_codes(std::span<const int64_t> first,
                                            std::span<const int64_t> second) {
  YARVEL_CHECK(first.size() == second.size(), "one second index per first index");
  std::vector<int64_t> codes(first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    codes[i] = int64_t((uint64_t(uint32_t(first[i])) << 32) | uint32_t(second[i]));
  }
  return codes;
}

}  // namespace rirura
