#include "usd/value.h"

#include <gtest/gtest.h>

#include "usd/path.h"

namespace usd {
namespace {

TEST(Path, ElementsParentsAndPrefixes) {
  struct Case {
    const char* path;
    const char* parent;
    const char* name;
    bool prim, property;
  };
  const Case cases[] = {
      {"/", "", "", false, false},
      {"/A", "/", "A", true, false},
      {"/A/B", "/A", "B", true, false},
      {"/A.physics:mass", "/A", "physics:mass", false, true},
      {"/A{look=red}", "/A", "{look=red}", false, false},
      {"/A{look=red}B", "/A{look=red}", "B", true, false},
      {"/A{look=red}B.x", "/A{look=red}B", "x", false, true},
  };
  for (const Case& c : cases) {
    Path p(c.path);
    EXPECT_EQ(p.get_parent_path().str(), c.parent) << c.path;
    EXPECT_EQ(p.get_name(), c.name) << c.path;
    EXPECT_EQ(p.is_prim_path(), c.prim) << c.path;
    EXPECT_EQ(p.is_property_path(), c.property) << c.path;
    EXPECT_TRUE(Path::is_valid_path_string(c.path)) << c.path;
  }
  EXPECT_EQ(Path("/A{look=red}B/C.x").strip_all_variant_selections(), Path("/A/B/C.x"));
  EXPECT_EQ(Path("/Robot/link.x").replace_prefix(Path("/Robot"), Path("/World/R")),
            Path("/World/R/link.x"));
  EXPECT_EQ(Path("/A/B").replace_prefix(Path("/"), Path("/X")), Path("/X/A/B"));
  EXPECT_FALSE(Path("/AB").has_prefix(Path("/A")));
  EXPECT_TRUE(Path("/A.b").has_prefix(Path("/A")));
  EXPECT_EQ(Path("../C").make_absolute(Path("/A/B")), Path("/A/C"));
  EXPECT_EQ(Path(".attr").make_absolute(Path("/A/B")), Path("/A/B.attr"));
  EXPECT_TRUE(Path("../../../X").make_absolute(Path("/A")).is_empty());
  for (const char* bad : {"", "//A", "/A/", "/1A", "/A.", "/A{=x}", "/A.b c"})
    EXPECT_FALSE(Path::is_valid_path_string(bad)) << bad;
}

TEST(ListOp, EditsComposeOverWeakerLists) {
  std::vector<std::string> list = {"a", "b", "c"};
  ListOp<std::string> op;
  op.prepended_items = {"c", "z"};
  op.appended_items = {"a"};
  op.deleted_items = {"b"};
  op.apply(list);
  EXPECT_EQ(list, (std::vector<std::string>{"c", "z", "a"}));
  ListOp<std::string>::make_explicit({"x", "x", "y"}).apply(list);
  EXPECT_EQ(list, (std::vector<std::string>{"x", "y"}));
  ListOp<std::string> order;
  order.ordered_items = {"y", "x"};
  order.apply(list);
  EXPECT_EQ(list, (std::vector<std::string>{"y", "x"}));
  EXPECT_TRUE(op.has_item("z"));
  EXPECT_FALSE(op.has_item("b"));  // deleted items are not members
}

TEST(Value, TypedAccessAndConversions) {
  Value v(gf::Vec3d(1, 2, 3));
  EXPECT_EQ(v.type_name(), "double3");
  EXPECT_EQ(v.get<gf::Vec3f>(), gf::Vec3f(1, 2, 3));  // components convert between precisions
  EXPECT_FALSE(v.get<gf::Vec2d>().has_value());
  EXPECT_FALSE(v.get<std::vector<gf::Vec3d>>().has_value());
  auto point = v.cast_to(find_value_type("point3f"), false);
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(point->type_name(), "point3f");
  EXPECT_FALSE(v.cast_to(find_value_type("token"), false).has_value());
  EXPECT_EQ(Value("x").cast_to(find_value_type("token"), false)->type_name(), "token");
  Value half = *Value(0.1f).cast_to(find_value_type("half"), false);
  EXPECT_EQ(half.get<float>(), 0.0999755859375f);  // stored at half precision
  EXPECT_EQ(Value(gf::Quatf(1, 2, 3, 4)).get<gf::Quatd>()->w(), 1.0);
  EXPECT_EQ(value_to_text(Value(gf::Quatf(1, 2, 3, 4))), "(1, 2, 3, 4)");
  EXPECT_EQ(value_to_text(Value(std::vector<int>{1, 2})), "[1, 2]");
  EXPECT_EQ(value_to_text(Value(AssetPath{"a@b.png", ""})), "@@@a@b.png@@@");
  EXPECT_EQ(find_value_type("Vec3f"), find_value_type("float3"));  // old type names
  EXPECT_EQ(find_value_type("nonsense"), nullptr);
  Dictionary d{{"k", Value(1)}};
  EXPECT_EQ(Value(d), Value(Dictionary{{"k", Value(1)}}));
  EXPECT_NE(Value(d), Value(Dictionary{{"k", Value(2)}}));
}

}  // namespace
}  // namespace usd
