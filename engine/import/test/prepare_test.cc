// Real robots zipped the way users zip them go through extraction and preparation; the prepared
// MJCF loads in MuJoCo and every mesh the prepared URDF names exists.
#include <gtest/gtest.h>
#include <mujoco/mujoco.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "import/archive.h"
#include "test_files.h"
#include "import/errors.h"
#include "import/robot_xml.h"
#include "import/walk.h"

namespace fs = std::filesystem;
namespace im = yarvel::engine::import;
using yarvel::engine::import::testing::read_file;
using yarvel::engine::import::testing::write_file;

namespace {

// Zips every file below `source` under `prefix`, with `separator` between name parts.
void zip_tree(const fs::path& archive, const fs::path& source, const std::string& prefix,
              char separator = '/') {
  int error = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // A failed ASSERT leaves only this helper, and the calling test runs on.
  ASSERT_NE(z, nullptr);
  std::vector<std::string> keep;  // buffers live until zip_close
  for (const auto& item : fs::recursive_directory_iterator(source)) {
    // Folders get no entries of their own, so extraction has to make them from the file names.
    if (!item.is_regular_file()) continue;
    std::string name = prefix + fs::relative(item.path(), source).generic_string();
    for (char& c : name)
      if (c == '/') c = separator;
    keep.push_back(read_file(item.path()));
    zip_source_t* data = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), data, ZIP_FL_ENC_UTF_8), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Gives each test its own folder, named after the process and the test, so that parallel runs
// don't meet. It is cleared before the test as well as after, in case an earlier run left
// something behind.
class Prepare : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() /
            ("yarvel_prepare_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work_);
    fs::create_directories(work_);
  }
  void TearDown() override { fs::remove_all(work_); }
  fs::path unpack(const fs::path& archive, const std::string& name) {
    const fs::path dest = work_ / name;
    im::extract_zip({{"zip", archive.string()}, {"dest", dest.string()}}, true);
    return dest;
  }
  static fs::path testdata() { return YARVEL_TESTDATA_DIR; }
  fs::path work_;
};

// A binary STL tetrahedron (MuJoCo reads binary STL only).
std::string binary_stl() {
  const float v[4][3] = {{0, 0, 0}, {0.1f, 0, 0}, {0, 0.1f, 0}, {0, 0, 0.1f}};
  // The corners are ordered so that each face points outward: 0, 2, 1 lies in the plane z = 0 and
  // faces down, away from corner 3.
  const int faces[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
  // The layout is an 80-byte header, a 4-byte count, then 50 bytes per face: a normal, three
  // corners and two spare bytes. Four faces make 284 bytes.
  std::string out(80, '\0');
  const std::uint32_t count = 4;
  out.append(reinterpret_cast<const char*>(&count), 4);
  for (const auto& f : faces) {
    // The normals stay zero; the direction of a face follows from the order of its corners.
    const float normal[3] = {0, 0, 0};
    out.append(reinterpret_cast<const char*>(normal), 12);
    for (int k : f) out.append(reinterpret_cast<const char*>(v[k]), 12);
    out.append(2, '\0');
  }
  return out;
}

// Gives an empty string on success and MuJoCo's own message on failure, so comparing with ""
// prints the reason.
std::string mujoco_load(const fs::path& model) {
  char error[1000] = "";
  mjModel* m = mj_loadXML(model.c_str(), nullptr, error, sizeof error);
  if (!m) return error;
  mj_deleteModel(m);
  return "";
}

}  // namespace

TEST_F(Prepare, UrdfRobotsZippedWithNestedFolderAndWindowsPaths) {
  // The second pass stores names with backslashes, as some Windows tools do, and must give the
  // same folders and results as the first.
  for (const char separator : {'/', '\\'}) {
    const fs::path archive = work_ / "robots.zip";
    zip_tree(archive, testdata() / "urdf/robots", "example-robot-data-master/robots/", separator);
    // On POSIX a backslash is an ordinary character in a name, so the two passes unpack into
    // different folders and the second doesn't find the first one's files.
    const fs::path folder = unpack(archive, std::string("up") + separator);
    int prepared = 0, meshes = 0;
    for (const auto& rel : im::walk(folder.string())) {
      // Prepared copies have ".yarvel." in their name and aren't prepared again. walk() returned
      // its whole list before this loop wrote any.
      if (fs::path(rel).extension() != ".urdf" || rel.find(".yarvel.") != std::string::npos) continue;
      ASSERT_EQ(im::robot_format((folder / rel).string()), "urdf") << rel;
      im::UrdfScan scan = im::urdf_scan(folder.string(), rel);
      EXPECT_EQ(scan.fields["missing"], im::Json::array()) << rel;
      meshes += scan.fields["meshes"].get<int>();
      const std::string out = im::write_prepared_urdf(folder.string(), rel, scan);
      // The copy goes beside its source, so a/b.urdf gives a/b.yarvel.urdf and relative mesh paths
      // keep the same base.
      EXPECT_EQ(out, fs::path(rel).parent_path() / (fs::path(rel).stem().string() + ".yarvel.urdf"));
      const im::ElementPtr copy = im::parse_xml_file((folder / out).string());
      ASSERT_EQ(copy->tag, "robot");
      for (const auto& mesh : copy->iter(copy, "mesh")) {
        const std::string name = *mesh->get("filename");
        EXPECT_EQ(name.find("package://"), std::string::npos);
        // Mesh names are resolved from the folder of the prepared copy, not from the top of the
        // upload.
        EXPECT_TRUE(fs::is_regular_file((folder / out).parent_path() / name)) << name;
      }
      ++prepared;
    }
    // The exact count catches robots that the walk or the filter above would drop without an
    // error.
    EXPECT_EQ(prepared, 5);
    EXPECT_GT(meshes, 0);
  }
}

TEST_F(Prepare, MjcfModelsLoadInMuJoCo) {
  const fs::path archive = work_ / "models.zip";
  zip_tree(archive, testdata() / "mjcf/go1", "unitree_go1-main/go1/");
  const fs::path folder = unpack(archive, "go1");
  // The archive wraps everything in unitree_go1-main/, yet this path starts at go1/: extraction
  // has dropped the outer folder.
  const std::string out = im::write_prepared_mjcf(folder.string(), "go1/scene.xml");
  EXPECT_EQ(out, "go1/scene.yarvel.xml");
  EXPECT_EQ(mujoco_load(folder / out), "");
  // Included files are merged into the copy, so it no longer depends on them.
  EXPECT_EQ(read_file(folder / out).find("<include"), std::string::npos);
  for (const char* model : {"humanoid.xml", "slider_crank.xml", "arm26.xml"}) {
    // Copied into the unpacked folder because the writer takes a model path relative to that
    // folder.
    fs::copy_file(testdata() / "mjcf" / model, folder / model);
    EXPECT_EQ(mujoco_load(folder / im::write_prepared_mjcf(folder.string(), model)), "") << model;
  }
}

TEST_F(Prepare, MjcfWithMeshDirectoryIncludesBrokenCommentsAndMissingMesh) {
  const std::string box = binary_stl();
  write_file(work_ / "src/robot/assets/box.stl", box);
  // Lies neither in meshdir nor beside the model, so it can only be found by searching the upload
  // for its file name.
  write_file(work_ / "src/robot/parts/other/cad/far.stl", box);
  write_file(work_ / "src/robot/robot.xml", R"(<mujoco model="r">
  <!-- written by hand -- with a comment XML refuses --->
  <compiler meshdir="assets"/>
  <asset>
    <mesh name="box" file="box.stl"/>
    <mesh file="far.stl"/>
    <mesh name="gone" file="gone.stl"/>
  </asset>
  <worldbody>
    <include file="parts/arm.xml"/>
    <include file="parts/absent.xml"/>
  </worldbody>
</mujoco>
)");
  // The body refers to mesh "far", though the asset has no name attribute: MuJoCo then names a
  // mesh after its file without the extension. Preparation must keep that name working while it
  // changes the path.
  write_file(work_ / "src/robot/parts/arm.xml", R"(<mujoco>
  <body name="arm" pos="0 0 1">
    <joint name="hinge" type="hinge"/>
    <geom type="mesh" mesh="box"/>
    <geom type="mesh" mesh="far"/>
    <geom type="mesh" mesh="gone"/>
  </body>
</mujoco>
)");
  const fs::path archive = work_ / "robot.zip";
  zip_tree(archive, work_ / "src", "");
  const fs::path folder = unpack(archive, "up");
  const im::MjcfExpansion x = im::mjcf_expand(folder.string(), "robot.xml");
  // Missing files are listed by their bare name: the include says parts/absent.xml and the report
  // says absent.xml.
  EXPECT_EQ(x.missing_inc, std::vector<std::string>{"absent.xml"});
  EXPECT_EQ(x.missing_mesh, std::vector<std::string>{"gone.stl"});
  const std::string out = im::write_prepared_mjcf(folder.string(), "robot.xml");
  const std::string text = read_file(folder / out);
  // The mesh folder is folded into each path, so box.stl with meshdir "assets" becomes
  // assets/box.stl. The meshdir attribute has to go as well, as checked below, or MuJoCo would put
  // the folder in front a second time.
  EXPECT_NE(text.find("file=\"assets/box.stl\""), std::string::npos) << text;
  EXPECT_NE(text.find("file=\"parts/other/cad/far.stl\""), std::string::npos) << text;
  // Covers the geom in the arm as well as the asset: a geom that still named the dropped mesh
  // would keep MuJoCo from loading the model.
  EXPECT_EQ(text.find("gone"), std::string::npos) << text;
  EXPECT_EQ(text.find("meshdir"), std::string::npos) << text;
  EXPECT_EQ(mujoco_load(folder / out), "");
}

TEST_F(Prepare, HostileXml) {
  struct Case {
    std::string file, message;
  };
  // The two files include each other, so expansion comes back to a.xml after one step through
  // b.xml.
  write_file(work_ / "loop/a.xml", R"(<mujoco><worldbody><include file="b.xml"/></worldbody></mujoco>)");
  write_file(work_ / "loop/b.xml", R"(<mujoco><body name="b"><include file="a.xml"/></body></mujoco>)");
  try {
    im::mjcf_expand((work_ / "loop").string(), "a.xml");
    // Reached only when nothing was thrown; without it a missing error would pass unnoticed.
    ADD_FAILURE() << "an include loop was expanded";
  } catch (const im::RobotImportError& e) {
    EXPECT_EQ(e.message(),
              "a.xml includes itself in a loop (a.xml). Tap Fix with AI to untangle it on a copy.");
  }
  // The parse stops at the first declaration, so neither entity is ever expanded.
  const std::string laughs = R"(<?xml version="1.0"?>
<!DOCTYPE robot [<!ENTITY a "lol"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>
<robot name="&b;"/>)";
  const std::string external = R"(<?xml version="1.0"?>
<!DOCTYPE robot [<!ENTITY x SYSTEM "file:///etc/passwd">]>
<robot name="&x;"/>)";
  // Has no DOCTYPE, so the entity handler never runs and expat itself reports the unknown name.
  // The expected column is 0, where the tag starts, not where the reference stands.
  const std::string undeclared = "<robot name=\"&x;\"/>";
  for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
           {"laughs.urdf", laughs}, {"external.urdf", external}, {"undeclared.urdf", undeclared}}) {
    write_file(work_ / "x" / name, body);
    try {
      im::urdf_scan((work_ / "x").string(), name);
      ADD_FAILURE() << name << " was parsed";
    } catch (const im::RobotImportError& e) {
      EXPECT_EQ(e.kind(), "unsupported_format");
      // rfind with position 0 can match only at the start, so this checks that the message begins
      // with the file name.
      EXPECT_EQ(e.message().rfind(name + " isn't valid XML (", 0), 0u) << e.message();
      const std::string expected = name == "undeclared.urdf" ? "undefined entity: line 1, column 0"
                                                              : "entity declarations are not allowed";
      EXPECT_NE(e.message().find(expected), std::string::npos) << e.message();
    }
  }
  // A mesh path that climbs out of the upload is not taken, even when the file exists there.
  write_file(work_ / "outside/secret.stl", "solid x\nendsolid x\n");
  // up/ and outside/ are siblings, so the path in the file does lead to an existing mesh.
  write_file(work_ / "up/robot.urdf",
             R"(<robot name="r"><link name="a"><visual><geometry><mesh filename="../outside/secret.stl"/></geometry></visual></link></robot>)");
  im::UrdfScan scan = im::urdf_scan((work_ / "up").string(), "robot.urdf");
  // The mesh is reported as missing, and the prepared copy keeps its path as written instead of
  // resolving it.
  EXPECT_EQ(scan.fields["missing"], im::Json::array({"../outside/secret.stl"}));
  im::write_prepared_urdf((work_ / "up").string(), "robot.urdf", scan);
  EXPECT_NE(read_file(work_ / "up/robot.yarvel.urdf").find("\"../outside/secret.stl\""),
            std::string::npos);
}
