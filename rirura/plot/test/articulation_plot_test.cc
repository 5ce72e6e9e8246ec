#include "rirura/plot/articulation_plot.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "rirura/sim/model_builder.h"

namespace rirura {
namespace {

TEST(ArticulationPlotTest, TypeTexts) {
  const std::vector<std::pair<JointType, std::string>> joints = {
      {JointType::FREE, "free"},
      {JointType::BALL, "ball"},
      {JointType::PRISMATIC, "prismatic"},
      {JointType::REVOLUTE, "revolute"},
      {JointType::D6, "D6"},
      {JointType::FIXED, "fixed"},
      {JointType::DISTANCE, "distance"},
      {JointType::ROD, "rod"}};
  for (const auto& [type, text] : joints) EXPECT_EQ(joint_type_str(to_int(type)), text);
  EXPECT_EQ(joint_type_str(42), "unknown");
  EXPECT_EQ(shape_type_str(to_int(GeoType::CONVEX_MESH)), "convex_hull");
  EXPECT_EQ(shape_type_str(to_int(GeoType::NONE)), "none");
  EXPECT_EQ(shape_type_str(to_int(GeoType::BOX)), "box");
  for (GeoType other : {GeoType::HFIELD, GeoType::ELLIPSOID, GeoType::GAUSSIAN}) {
    EXPECT_EQ(shape_type_str(to_int(other)), "unknown");
  }
}

// Shapes by hand: the graph reads only their type, label and body.
void add_shape(ModelBuilder& b, GeoType type, int body, const std::string& label) {
  b.shape_type.push_back(to_int(type));
  b.shape_body.push_back(body);
  b.shape_label.push_back(label);
}

TEST(ArticulationPlotTest, GraphNodesEdgesAndLabels) {
  ModelBuilder empty;
  const ArticulationGraph nothing = articulation_graph(empty, {});
  EXPECT_EQ(nothing.vertices, std::vector<std::string>{"world"});
  EXPECT_TRUE(nothing.edges.empty());
  PlotOptions indices;
  indices.show_body_labels = false;
  EXPECT_EQ(articulation_graph(empty, indices).vertices, std::vector<std::string>{"-1"});

  ModelBuilder b;
  const int body = b.add_link();
  b.add_joint_free(body);
  b.add_link();
  b.add_joint_revolute(body, 1);
  add_shape(b, GeoType::CONVEX_MESH, body, "hull");
  add_shape(b, GeoType::PLANE, -1, "ground");
  ArticulationGraph g = articulation_graph(b, {});
  EXPECT_EQ(g.vertices, (std::vector<std::string>{"world", "body_0", "body_1",
                                                  "hull\n(convex_hull)", "ground\n(plane)"}));
  EXPECT_EQ(g.edges, (std::vector<std::pair<int, int>>{{1, 0}, {2, 1}, {3, 1}, {4, 0}}));
  EXPECT_EQ(g.edge_labels, (std::vector<std::string>{"joint_1\n(free)", "joint_2\n(revolute)"}));
  EXPECT_EQ(g.edge_colors, (std::vector<std::string>{"r", "r"}));
  b.add_articulation({0, 1});
  EXPECT_EQ(articulation_graph(b, {}).edge_colors, (std::vector<std::string>{"k", "k"}));

  PlotOptions bare;
  bare.show_joint_labels = bare.show_joint_types = false;
  bare.show_shape_labels = bare.show_shape_types = false;
  g = articulation_graph(b, bare);
  EXPECT_EQ(g.edge_labels, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(g.vertices[3], "");
  EXPECT_EQ(g.vertices.size(), 5u);
  PlotOptions no_shapes;
  no_shapes.plot_shapes = false;
  g = articulation_graph(b, no_shapes);
  EXPECT_EQ(g.vertices.size(), 3u);
  EXPECT_EQ(g.edges.size(), 2u);
  PlotOptions types_only;
  types_only.show_joint_labels = false;
  EXPECT_EQ(articulation_graph(b, types_only).edge_labels[1], "1\n(revolute)");
}

TEST(ArticulationPlotTest, LayoutIsSpreadAndRepeatable) {
  ModelBuilder b;
  for (int i = 0; i < 6; ++i) {
    b.add_link();
    b.add_joint_revolute(i - 1, i);
  }
  const ArticulationGraph g = articulation_graph(b, {});
  const std::vector<PlotPoint> a = spring_layout(g), again = spring_layout(g);
  ASSERT_EQ(a.size(), 7u);
  double extent = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].x, again[i].x);
    EXPECT_LE(std::fabs(a[i].x), 1.0 + 1e-12);
    extent = std::max(extent, std::max(std::fabs(a[i].x), std::fabs(a[i].y)));
    for (size_t j = 0; j < i; ++j) {
      EXPECT_GT(std::hypot(a[i].x - a[j].x, a[i].y - a[j].y), 0.05) << i << " " << j;
    }
  }
  EXPECT_DOUBLE_EQ(extent, 1.0);
}

TEST(ArticulationPlotTest, WritesAnImageWithTheGraphColours) {
  ModelBuilder b;
  b.add_body();
  b.add_link();
  b.add_joint_revolute(0, 1);  // outside any articulation: red
  add_shape(b, GeoType::BOX, 1, "box");
  const std::string path =
      (std::filesystem::temp_directory_path() / "rirura_plot_test.png").string();
  std::filesystem::remove(path);
  EXPECT_EQ(plot_articulation(b, {}, path), path);
  QImage image(QString::fromStdString(path));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), 1400);
  int orange = 0, red = 0, sky = 0;
  for (int y = 0; y < image.height(); y += 1) {
    for (int x = 0; x < image.width(); x += 1) {
      const QColor c = image.pixelColor(x, y);
      const auto near = [&c](const QColor& want) {
        return std::abs(c.red() - want.red()) < 40 && std::abs(c.green() - want.green()) < 40 &&
               std::abs(c.blue() - want.blue()) < 40;
      };
      orange += near(QColor("orange"));
      red += near(QColor(Qt::red));
      sky += near(QColor("skyblue"));
    }
  }
  EXPECT_GT(orange, 150) << "the world, two bodies and the legend's square";
  EXPECT_GT(red, 100) << "the unarticulated joint";
  EXPECT_GT(sky, 20) << "the shape disc";
  if (!std::getenv("RIRURA_KEEP_PLOT")) std::filesystem::remove(path);
  EXPECT_THROW(plot_articulation(b, {}, "/nonexistent-folder/plot.png"), rz::RuntimeFailure);
}

}  // namespace
}  // namespace rirura
