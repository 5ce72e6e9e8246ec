// Writes a generated 100,000-prim stage as .usda and .usdc, then opens and traverses each;
// prints the write times and prims per second.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/temp_folder.h"
#include "usd/stage.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// 100 groups of 999 transforms, each with a translate op: 100,000 prims with the groups and root.
usd::Layer::Ptr make_layer(int prims) {
  auto layer = usd::Layer::create_anonymous("bench.usda");
  layer->set_default_prim("World");
  layer->create_prim_spec(usd::Path("/World"), usd::Specifier::Def, "Xform");
  const int groups = 100;
  int per_group = (prims - 1 - groups) / groups;
  int made = 1;
  for (int g = 0; g < groups; ++g) {
    usd::Path group("/World/Group_" + std::to_string(g));
    layer->create_prim_spec(group, usd::Specifier::Def, "Scope");
    ++made;
    for (int i = 0; i < per_group + (g < (prims - 1 - groups) % groups ? 1 : 0); ++i) {
      usd::Path p = group.append_child("Item_" + std::to_string(i));
      layer->create_prim_spec(p, usd::Specifier::Def, "Xform");
      usd::Path t = p.append_property("xformOp:translate");
      layer->create_attribute_spec(t, "double3");
      layer->set_field(t, "default", usd::Value(usd::gf::Vec3d(i, g, 0.5)));
      ++made;
    }
  }
  std::printf("generated %d prims\n", made);
  return layer;
}

void run(const usd::Layer::Ptr& layer, const std::string& path) {
  auto start = Clock::now();
  layer->export_to(path);
  double write = seconds_since(start);
  start = Clock::now();
  auto root = usd::Layer::open_as_anonymous(path);
  double read = seconds_since(start);
  auto stage = usd::Stage::open(root);
  size_t count = 0;
  double sum = 0;
  for (const usd::Prim& p : stage->traverse()) {
    ++count;
    if (auto t = p.get_attribute("xformOp:translate").get<usd::gf::Vec3d>()) sum += t->x();
  }
  double open = seconds_since(start);
  std::printf(
      "%-5s write %.3f s, %.1f MB; open+traverse %.3f s (reading the file %.3f s), %zu prims, %.0f "
      "prims/s "
      "(checksum %.0f)\n",
      std::filesystem::path(path).extension().c_str() + 1, write,
      static_cast<double>(std::filesystem::file_size(path)) / 1e6, open, read, count,
      static_cast<double>(count) / open, sum);
}

}  // namespace

int main() {
  const bench::TempFolder dir;
  auto layer = make_layer(100000);
  run(layer, (dir / "bench.usda").string());
  run(layer, (dir / "bench.usdc").string());
  return 0;
}
