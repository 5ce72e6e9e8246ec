// The articulation plot: a builder's bodies, joints and shapes as a directed graph, laid out with
// a spring layout and drawn to a PNG image with Qt's painter (the library's only use of Qt, kept
// out of librirura). Thread-safety: one plot at a time per process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rirura/sim/articulation_graph.h"

namespace rirura {

class ModelBuilder;

struct PlotPoint {
  double x = 0.0, y = 0.0;
};

// Fruchterman-Reingold positions, scaled into [-1, 1] on both axes; the start is seeded, so a
// graph always gets the same layout.
std::vector<PlotPoint> spring_layout(const ArticulationGraph& graph, int iterations = 250,
                                     uint32_t seed = 1);

// Draws the graph to a PNG file at `path`. Throws rz::RuntimeFailure when the image cannot be
// written or the process runs a non-graphical Qt application.
void draw_articulation_graph(const ArticulationGraph& graph, const PlotOptions& options,
                             const std::string& path);

// The whole plot: builds, lays out and draws the builder's graph; the image goes to `path`, or
// to a new file in the temporary folder, whose path is noted in the engine log. Returns the
// path written. The builder is not changed.
std::string plot_articulation(const ModelBuilder& builder, const PlotOptions& options = {},
                              const std::optional<std::string>& path = std::nullopt);

}  // namespace rirura
