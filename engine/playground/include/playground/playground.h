// The playground: a low round platform with a sloped rim in the middle of the floor and a few
// loose props on it. Data and geometry only; the scene population adds the physics.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "scene/scene_content.h"

namespace yarvel::engine::playground {

using Json = nlohmann::ordered_json;

// {"radius": top radius, "height": top above the floor, "bevel": how much wider the foot of the
// rim is than the top, "segments": segments around the circle}; metres.
inline const Json PLATFORM = {{"radius", 1.5}, {"height", 0.04}, {"bevel", 0.22}, {"segments", 48}};

using Colour = std::array<double, 3>;
inline constexpr Colour WOOD = {0.8, 0.6, 0.38};
inline constexpr Colour WOOD_DARK = {0.62, 0.43, 0.27};
inline constexpr Colour CREAM = {0.93, 0.88, 0.8};
inline constexpr Colour SAND = {0.9, 0.8, 0.62};
inline constexpr Colour ORANGE = {0.97, 0.52, 0.18};
inline constexpr Colour PEACH = {0.96, 0.72, 0.52};
inline constexpr Colour TEAL = {0.36, 0.62, 0.62};
inline constexpr Colour SAGE = {0.62, 0.7, 0.55};
inline constexpr Colour STEEL = {0.7, 0.71, 0.73};
inline constexpr Colour CHARCOAL = {0.3, 0.29, 0.28};

// A closed triangle mesh, every triangle counter-clockwise seen from outside.
struct Mesh {
  std::vector<std::array<float, 3>> vertices;
  std::vector<std::array<int32_t, 3>> faces;
};

// (parts, props): the static parts (none at present) and the three loose props, each standing
// on the platform's top at `platform`'s "height". Fresh records on every call.
std::pair<Json, Json> layout(const Json& platform = PLATFORM);

// The bevelled platform of `p`: top ring, bottom ring, top centre, bottom centre; four
// triangles per segment. A key missing from `p` raises nlohmann's out_of_range.
Mesh platform_mesh(const Json& p = PLATFORM);

// A ramp on z = 0 centred in x and y, climbing along +x from 0 to `rise` over `run`.
Mesh wedge_mesh(double run, double width, double rise);

// True when (x, y) is strictly nearer to the origin than the foot of the platform's rim.
bool on_platform(double x, double y, const Json& platform = PLATFORM);

// The layout as the scene population takes it.
scene::PlaygroundLayout playground_layout();

}  // namespace yarvel::engine::playground
