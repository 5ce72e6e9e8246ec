/*
 * Checks which texture files, channels and texture coordinate transforms are read from the
 * materials of a small USD stage. The fixture writes the stage and its images to a temporary
 * folder and opens it anew for each test. One test asks for maps by prim path label and compares
 * the whole JSON answer; the other calls the per-prim lookup with a shared cache and looks at what
 * the cache then holds.
 */
#include "core/texture_maps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "usd/stage.h"

namespace yarvel::engine::core {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Two meshes share a preview surface fed by textures through several outputs; a third uses
// another shader kind; a fourth's roughness is a constant node; the fifth has no material.
const char* const kStage = R"(#usda 1.0
def Xform "World"
{
    def Mesh "A" (
        prepend apiSchemas = ["MaterialBindingAPI"]
    )
    {
        rel material:binding = </World/Looks/Pbr>
    }
    def Mesh "B" (
        prepend apiSchemas = ["MaterialBindingAPI"]
    )
    {
        rel material:binding = </World/Looks/Pbr>
    }
    def Mesh "C" (
        prepend apiSchemas = ["MaterialBindingAPI"]
    )
    {
        rel material:binding = </World/Looks/Other>
    }
    def Mesh "D" (
        prepend apiSchemas = ["MaterialBindingAPI"]
    )
    {
        rel material:binding = </World/Looks/Const>
    }
    def Mesh "E"
    {
    }
    def Scope "Looks"
    {
        def Material "Pbr"
        {
            token outputs:surface.connect = </World/Looks/Pbr/Surface.outputs:surface>
            def Shader "Surface"
            {
                uniform token info:id = "UsdPreviewSurface"
                color3f inputs:diffuseColor.connect = </World/Looks/Pbr/Albedo.outputs:rgb>
                float inputs:roughness.connect = </World/Looks/Pbr/Orm.outputs:g>
                float inputs:metallic.connect = </World/Looks/Pbr/Orm.outputs:b>
                normal3f inputs:normal.connect = </World/Looks/Pbr/Normal.outputs:rgba>
                float inputs:occlusion.connect = </World/Looks/Pbr/Gone.outputs:r>
                token outputs:surface
            }
            def Shader "Albedo"
            {
                uniform token info:id = "UsdUVTexture"
                asset inputs:file = @albedo.png@
                float2 inputs:st.connect = </World/Looks/Pbr/Place.outputs:result>
                float3 outputs:rgb
            }
            def Shader "Place"
            {
                uniform token info:id = "UsdTransform2d"
                float2 inputs:scale = (2, 3)
                float inputs:rotation = 90
                float2 inputs:translation = (0.5, 0.25)
                float2 outputs:result
            }
            def Shader "Orm"
            {
                uniform token info:id = "UsdUVTexture"
                asset inputs:file = @orm.png@
                float outputs:g
                float outputs:b
            }
            def Shader "Normal"
            {
                uniform token info:id = "UsdUVTexture"
                asset inputs:file = @normal.png@
                float4 outputs:rgba
            }
            def Shader "Gone"
            {
                uniform token info:id = "UsdUVTexture"
                asset inputs:file = @missing.png@
                float outputs:r
            }
        }
        def Material "Other"
        {
            token outputs:surface.connect = </World/Looks/Other/Surface.outputs:surface>
            def Shader "Surface"
            {
                uniform token info:id = "ND_standard_surface"
                color3f inputs:diffuseColor.connect = </World/Looks/Pbr/Albedo.outputs:rgb>
                token outputs:surface
            }
        }
        def Material "Const"
        {
            token outputs:surface.connect = </World/Looks/Const/Surface.outputs:surface>
            def Shader "Surface"
            {
                uniform token info:id = "UsdPreviewSurface"
                float inputs:roughness.connect = </World/Looks/Const/Value.outputs:out>
                token outputs:surface
            }
            def Shader "Value"
            {
                uniform token info:id = "ND_constant_float"
                float outputs:out
            }
        }
    }
}
)";

// The folder name carries the process id, so test processes running at the same time do not delete
// each other's files. SetUp must write the images and the stage before opening it, and TearDown
// removes the whole folder.
class TextureMaps : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("texture_maps_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The images hold just the text "png", so the lookup may depend on the files existing but not
    // on decoding them. The stage also names missing.png, which is not written, and that is why no
    // occlusion map is expected.
    for (const char* image : {"albedo.png", "orm.png", "normal.png"}) std::ofstream(dir_ / image) << "png";
    std::ofstream(dir_ / "stage.usda") << kStage;
    stage_ = usd::Stage::open((dir_ / "stage.usda").string());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
  std::shared_ptr<usd::Stage> stage_;
};

TEST_F(TextureMaps, PreviewSurfaceMapsPerLabel) {
  // Only A and B should appear in the answer. C has another shader kind, D a constant in place of
  // a texture, E no material, and the last three labels are a relative name, an empty string and a
  // path with no prim; all of these are left out without an error.
  const Json out = _label_texture_maps(*stage_, {"/World/A", "/World/B", "/World/C", "/World/D", "/World/E",
                                                 "A", "", "/World/Nowhere"});
  // The normal input is connected to an rgba output but is reported as rgb. Key order matters
  // here, because ordered_json compares objects as sequences.
  const Json maps = {
      {"base_color", {{"file", file("albedo.png")}, {"channel", "rgb"}}},
      {"normal", {{"file", file("normal.png")}, {"channel", "rgb"}}},
      {"roughness", {{"file", file("orm.png")}, {"channel", "g"}}},
      {"metallic", {{"file", file("orm.png")}, {"channel", "b"}}},
  };
  Json got = out;
  const Json transform = got["/World/A"]["base_color"]["uv_transform"];
  ASSERT_EQ(transform.size(), 6u);
  // Two rows of three, for scale (2, 3), then a 90 degree turn, then the shift: u' = -3v + 0.5 and
  // v' = 2u + 0.25, so (1, 1) lands on (-2.5, 2.25). The tolerance is needed because the cosine of
  // 90 degrees is not exactly 0 in floating point.
  const double want[6] = {0.0, -3.0, 0.5, 2.0, 0.0, 0.25};
  for (size_t k = 0; k < 6; ++k) EXPECT_NEAR(transform[k].get<double>(), want[k], 1e-9) << k;
  // With the rounded numbers removed, the rest can be compared exactly; a uv_transform on a map
  // without a transform node would still fail.
  for (const char* label : {"/World/A", "/World/B"}) got[label]["base_color"].erase("uv_transform");
  EXPECT_EQ(got, (Json{{"/World/A", maps}, {"/World/B", maps}}));
}

// The cache is keyed by material path, so A and B share one entry and three lookups leave two.
TEST_F(TextureMaps, OneCacheEntryPerMaterial) {
  MaterialMapCache cache;
  _texture_maps(stage_->get_prim_at_path("/World/A"), cache);
  _texture_maps(stage_->get_prim_at_path("/World/B"), cache);
  _texture_maps(stage_->get_prim_at_path("/World/C"), cache);
  ASSERT_EQ(cache.size(), 2u);
  // A material that yields no maps still gets an entry, an empty one.
  EXPECT_TRUE(cache.at("/World/Looks/Other").empty());
  // Five inputs are connected, but occlusion drops out with its missing file, leaving four.
  EXPECT_EQ(cache.at("/World/Looks/Pbr").size(), 4u);
}

}  // namespace
}  // namespace yarvel::engine::core
