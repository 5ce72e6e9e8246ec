// Moving the shape, body and joint indices that a cached asset's metadata holds to where its
// content lands in another builder.
#pragma once

#include <functional>

#include "asset_cache/asset_store.h"

namespace yarvel::engine::asset_cache {

// Rewrites, in place, the indices of `row` and of its nested rows ("objects",
// "editable_furniture", "editable_walls"): shape lists and shape-keyed dictionaries through
// `shapes`, "bodies" by `bodies`, "joints" by `joints` (a pair (0, 0) stays). Indices given as
// digit text or as floats are taken as integers.
void _remap(Json& row, const std::function<int64_t(int64_t)>& shapes, int64_t bodies, int64_t joints);
void _remap(Json& row, int64_t shapes, int64_t bodies, int64_t joints);
// Both the record and its render meshes by offsets.
void _remap(Metadata& metadata, int64_t shapes, int64_t bodies, int64_t joints);

}  // namespace yarvel::engine::asset_cache
