// Builds and finalises 1, 100 and 1,000 copies of a twelve-joint robot (boxes, capsules, a sphere
// and a shared mesh), one copy per world on a shared ground, and prints the time per copy of
// building and of finalisation with the split of finalisation over its stages. Target: linear
// growth and under 1 ms of finalisation per robot copy.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/best_of.h"
#include "rirura/sim/model_builder.h"
#include "rirura/test/builder_fixture.h"
#include "ruzu/runtime.h"

namespace {

rirura::ModelBuilder build(int copies, const std::shared_ptr<rirura::Mesh>& mesh) {
  rirura::ModelBuilder b;
  for (int i = 0; i < copies; ++i) {
    b.begin_world();
    rirura::test::add_robot(b, mesh, float(i));
    b.end_world();
  }
  rirura::test::add_shape(b, rirura::GeoType::PLANE, -1, rz::vec3f(0.0f, 0.0f, 0.0f));
  return b;
}

}  // namespace

int main() {
  rz::init();
  const auto mesh = rirura::test::cube_mesh();
  std::printf("%8s %14s %14s %14s\n", "copies", "build ms/copy", "final ms/copy", "final ms");
  std::map<int, std::vector<std::pair<std::string, double>>> splits;
  for (int copies : {1, 100, 1000}) {
    const int calls = copies >= 1000 ? 1 : copies >= 100 ? 3 : 50;
    const double build_s = bench::best_of(3, calls, [&] { (void)build(copies, mesh); });
    rirura::ModelBuilder b = build(copies, mesh);
    double best = 1e30;
    for (int batch = 0; batch < 5; ++batch) {
      std::vector<std::pair<std::string, double>> stages;
      rirura::FinalizeOptions options;
      options.stage_seconds = &stages;
      const double s = bench::best_of(1, calls, [&] {
        stages.clear();
        (void)b.finalize(nullptr, options);
      });
      if (s < best) {
        best = s;
        splits[copies] = stages;
      }
    }
    std::printf("%8d %14.4f %14.4f %14.3f\n", copies, 1e3 * build_s / copies, 1e3 * best / copies,
                1e3 * best);
  }
  std::printf("\nfinalisation stages, ms (1 / 100 / 1000 copies)\n");
  const auto& reference = splits[1000];
  for (size_t i = 0; i < reference.size(); ++i) {
    std::printf("  %-30s", reference[i].first.c_str());
    for (int copies : {1, 100, 1000}) {
      const auto& stages = splits[copies];
      std::printf(" %10.3f", i < stages.size() ? 1e3 * stages[i].second : 0.0);
    }
    std::printf("\n");
  }
  return 0;
}
