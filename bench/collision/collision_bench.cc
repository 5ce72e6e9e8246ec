// Contacts per second of one collide() call for two scenes, beside MuJoCo's mj_collision on the
// same scenes written as MJCF, in the same run: 1,000 boxes resting in stacks on a plane, and a
// twelve-joint quadruped standing with its feet on a heightfield. Target: within 2x of MuJoCo's
// time per call.
#include <mujoco/mujoco.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/best_of.h"
#include "bench/temp_folder.h"
#include "rirura/collision/collision_pipeline.h"
#include "rirura/test/collision_scene.h"
#include "ruzu/runtime.h"

namespace {

using rirura::GeoType;
using rirura::test::at;
using rirura::test::ShapeSpec;

struct Scene {
  std::vector<rz::transformf> bodies;
  std::vector<ShapeSpec> shapes;
  rirura::CollisionPipelineOptions options;
  // Shape pairs that do not collide (MuJoCo leaves parent and child bodies alone).
  std::vector<std::pair<int, int>> filtered;
  std::string mjcf;
  std::vector<float> hfield_data;  // filled into the loaded model (MJCF 2.2 has no elevation)
};

// Ten by ten stacks of ten boxes of half size 0.1, each resting 1 mm deep on the one below.
Scene box_pile() {
  Scene s;
  s.shapes.push_back({GeoType::PLANE, rz::vec3f(0, 0, 0), at(0, 0, 0)});
  std::ostringstream bodies;
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j < 10; ++j) {
      for (int k = 0; k < 10; ++k) {
        const float x = 0.25f * float(i), y = 0.25f * float(j), z = 0.1f + 0.199f * float(k);
        s.bodies.push_back(at(x, y, z));
        s.shapes.push_back(
            {GeoType::BOX, rz::vec3f(0.1f, 0.1f, 0.1f), at(0, 0, 0), int(s.bodies.size()) - 1});
        bodies << "<body pos='" << x << " " << y << " " << z
               << "'><freejoint/><geom type='box' size='0.1 0.1 0.1'/></body>\n";
      }
    }
  }
  s.mjcf =
      "<mujoco><option><flag energy='disable'/></option><size nconmax='20000'/><worldbody>"
      "<geom type='plane' size='0 0 1'/>\n" +
      bodies.str() + "</worldbody></mujoco>";
  return s;
}

// A torso on four legs of three hinges each (hip yaw, hip pitch, knee), feet 2 mm into a gently
// rolling 32 x 32 heightfield.
Scene quadruped_on_heightfield() {
  Scene s;
  const int n = 32;
  const float half = 2.0f, height = 0.1f;
  std::vector<float> samples;
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      samples.push_back(0.5f + 0.5f * std::sin(0.4f * float(r)) * std::cos(0.3f * float(c)));
    }
  }
  s.hfield_data = samples;
  auto ground = [&](float x, float y) {  // the surface height under (x, y), bilinear
    const float d = 2.0f * half / float(n - 1);
    const int c = int((x + half) / d), r = int((y + half) / d);
    const float u = (x + half) / d - float(c), w = (y + half) / d - float(r);
    auto z = [&](int rr, int cc) { return height * samples[size_t(rr * n + cc)]; };
    // The triangle of the cell that holds the point (split along its diagonal).
    if (w <= u) return z(r, c) + (z(r, c + 1) - z(r, c)) * u + (z(r + 1, c + 1) - z(r, c + 1)) * w;
    return z(r, c) + (z(r + 1, c + 1) - z(r + 1, c)) * u + (z(r + 1, c) - z(r, c)) * w;
  };
  s.shapes.push_back({GeoType::HFIELD, rz::vec3f(1, 1, 1), at(0, 0, 0)});
  s.options.heightfields = {{0, n, n, half, half, 0.0f, height}};
  s.options.heightfield_samples = samples;
  const float leg = 0.2f, foot = 0.04f;
  const float base = 0.45f;
  s.bodies.push_back(at(0, 0, base));
  s.shapes.push_back({GeoType::BOX, rz::vec3f(0.3f, 0.15f, 0.05f), at(0, 0, 0), 0});
  std::ostringstream legs;
  const float corners[4][2] = {{0.25f, 0.12f}, {0.25f, -0.12f}, {-0.25f, 0.12f}, {-0.25f, -0.12f}};
  for (const auto& p : corners) {
    const int thigh = int(s.shapes.size());
    s.filtered.push_back({1, thigh});          // torso and thigh
    s.filtered.push_back({thigh, thigh + 1});  // thigh and shin
    s.filtered.push_back({thigh, thigh + 2});  // thigh and foot
    const float floor = ground(p[0], p[1]);
    const float foot_z = floor + foot - 0.002f;  // relative to the world
    const float thigh_z = foot_z + leg + leg / 2, shin_z = foot_z + leg / 2;
    s.bodies.push_back(at(p[0], p[1], thigh_z));
    s.shapes.push_back({GeoType::CAPSULE, rz::vec3f(0.03f, leg / 2 - 0.03f, 0), at(0, 0, 0),
                        int(s.bodies.size()) - 1});
    s.bodies.push_back(at(p[0], p[1], shin_z));
    s.shapes.push_back({GeoType::CAPSULE, rz::vec3f(0.025f, leg / 2 - 0.03f, 0), at(0, 0, 0),
                        int(s.bodies.size()) - 1});
    s.shapes.push_back(
        {GeoType::SPHERE, rz::vec3f(foot, 0, 0), at(0, 0, -leg / 2), int(s.bodies.size()) - 1});
    legs << "<body pos='" << p[0] << " " << p[1] << " " << thigh_z - base << "'>"
         << "<joint type='hinge' axis='0 0 1'/><joint type='hinge' axis='0 1 0'/>"
         << "<geom type='capsule' size='0.03 " << leg / 2 - 0.03f << "'/>"
         << "<body pos='0 0 " << -leg << "'><joint type='hinge' axis='0 1 0'/>"
         << "<geom type='capsule' size='0.025 " << leg / 2 - 0.03f << "'/>"
         << "<geom type='sphere' size='" << foot << "' pos='0 0 " << -leg / 2 << "'/>"
         << "</body></body>\n";
  }
  s.options.shape_heightfield_index.assign(s.shapes.size(), -1);
  s.options.shape_heightfield_index[0] = 0;
  std::ostringstream xml;
  xml << "<mujoco><asset><hfield name='terrain' nrow='" << n << "' ncol='" << n << "' size='"
      << half << " " << half << " " << height
      << " 0.1'/></asset><worldbody><geom type='hfield' hfield='terrain'/>"
      << "<body pos='0 0 " << base << "'><freejoint/>"
      << "<geom type='box' size='0.3 0.15 0.05'/>\n"
      << legs.str() << "</body></worldbody></mujoco>";
  s.mjcf = xml.str();
  return s;
}

struct Figures {
  double seconds = 0;
  int contacts = 0;
};

Figures time_pipeline(const Scene& scene) {
  rirura::Model model = rirura::test::make_scene(scene.bodies, scene.shapes);
  for (const auto& [a, b] : scene.filtered) model.add_shape_collision_filter_pair(a, b);
  rirura::CollisionPipeline pipeline(model, scene.options);
  rirura::Contacts contacts = pipeline.contacts();
  const rirura::State state = model.state();
  Figures f;
  f.seconds = bench::best_of_five(20, [&] { pipeline.collide(state, contacts); });
  f.contacts = pipeline.contact_count();
  return f;
}

Figures time_mujoco(const Scene& scene) {
  const bench::TempFolder folder;
  const std::filesystem::path file = folder / "collision.xml";
  std::ofstream(file) << scene.mjcf;
  char error[1000] = "";
  mjModel* m = mj_loadXML(file.string().c_str(), nullptr, error, sizeof(error));
  Figures f;
  if (m == nullptr) {
    std::printf("MuJoCo refused the scene: %s\n", error);
    return f;
  }
  for (size_t i = 0; i < scene.hfield_data.size() && int(i) < m->nhfielddata; ++i) {
    m->hfield_data[i] = scene.hfield_data[i];
  }
  mjData* d = mj_makeData(m);
  mj_kinematics(m, d);
  mj_comPos(m, d);
  f.seconds = bench::best_of_five(20, [&] { mj_collision(m, d); });
  f.contacts = d->ncon;
  mj_deleteData(d);
  mj_deleteModel(m);
  return f;
}

void report(const char* name, const Scene& scene) {
  const Figures ours = time_pipeline(scene), theirs = time_mujoco(scene);
  std::printf("%-28s %9d %12.3f %14.0f   %9d %12.3f %14.0f   %6.2fx\n", name, ours.contacts,
              ours.seconds * 1e3, ours.contacts / ours.seconds, theirs.contacts,
              theirs.seconds * 1e3, theirs.contacts / theirs.seconds,
              theirs.seconds > 0 ? ours.seconds / theirs.seconds : 0.0);
}

}  // namespace

// An argument names the one scene to run ("boxes" or "quadruped"), for profiling.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  rz::init();
  std::printf("%-28s %9s %12s %14s   %9s %12s %14s   %7s\n", "scene", "contacts", "ms/collide",
              "contacts/s", "mj ncon", "ms/mj_coll", "mj contacts/s", "ratio");
  if (only.empty() || only == "boxes") report("1000 boxes on a plane", box_pile());
  if (only.empty() || only == "quadruped") {
    report("quadruped on a heightfield", quadruped_on_heightfield());
  }
  std::printf("(ratio: our time per call over MuJoCo's; target at most 2)\n");
  return 0;
}
