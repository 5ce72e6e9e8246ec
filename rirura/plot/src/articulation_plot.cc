/*
 * Turns an articulation graph into a PNG: nodes get positions from a force simulation, are mapped
 * to pixels and are painted onto an in-memory image that is saved at the end. The entry point
 * picks the target path, builds the graph and hands both to the drawing function, which makes sure
 * a graphical Qt application exists before it touches fonts. Drawing relies on the graph's
 * ordering: joint edges come before shape edges, and body nodes before shape nodes. The painter's
 * pen and brush are shared state, so the helpers set the pen they need and leave it changed.
 */
#include "rirura/plot/articulation_plot.h"

#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTemporaryFile>
#include <algorithm>
#include <cmath>
#include <random>

#include "rirura/sim/model_builder.h"
#include "ruzu/errors.h"
#include "yarvel/engine_log.h"

namespace rirura {

namespace {

constexpr int kWidth = 1400;
constexpr int kHeight = 1000;
// Keeps node centres off the image border, leaving 1260 by 860 pixels for them; labels are centred
// on the nodes and can reach into the margin.
constexpr double kMargin = 70.0;
constexpr double kNodeSize = 10.0;  // side of a body square, diameter of a shape disc
constexpr int kFontPixels = 10;

// Text needs a graphical Qt application; a process without one gets an off-screen one.
void ensure_gui_application() {
  // An application already in the process is used as it is; the cast also accepts a QApplication,
  // which derives from QGuiApplication.
  if (QCoreApplication* app = QCoreApplication::instance()) {
    if (!qobject_cast<QGuiApplication*>(app)) {
      throw rz::RuntimeFailure(
          "The articulation plot needs a graphical Qt application, but this process runs a "
          "non-graphical one.");
    }
    return;
  }
  // Qt keeps references to argc and argv for as long as the application object lives, so they must
  // be static rather than locals.
  static int argc = 3;
  static char name[] = "rirura", platform[] = "-platform", offscreen[] = "offscreen";
  static char* argv[] = {name, platform, offscreen, nullptr};
  // What Qt says while it starts (missing runtime folders and the like) goes to the engine log.
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
        yarvel::engine_log::note("plot", message.toStdString());
      });
  // Lives as long as the process.
  static QGuiApplication* const app = new QGuiApplication(argc, argv);
  (void)app;
  // The redirection covers only the start-up; afterwards messages go to whichever handler was
  // there before.
  qInstallMessageHandler(previous);
}

// Only "r" gives red; any other code, an empty one included, falls back to black.
QColor color_of(const std::string& code) {
  if (code == "r") return QColor(Qt::red);
  return QColor(Qt::black);
}

void draw_arrow(QPainter& p, QPointF from, QPointF to, const QColor& color) {
  const QPointF d = to - from;
  const double length = std::hypot(d.x(), d.y());
  // Coincident ends have no direction, and dividing by the length below would fail.
  if (length < 1e-9) return;
  const QPointF unit = d / length;
  // Stops 7 pixels short of the target's centre, about the half-diagonal of a body square (7.07),
  // so the square painted later does not hide the head.
  const QPointF tip = to - unit * (kNodeSize * 0.7);
  p.setPen(QPen(color, 1.2));
  p.drawLine(from, tip);
  const QPointF normal(-unit.y(), unit.x());
  QPainterPath head;
  head.moveTo(tip);
  head.lineTo(tip - unit * 9.0 + normal * 3.5);
  head.lineTo(tip - unit * 9.0 - normal * 3.5);
  head.closeSubpath();
  p.fillPath(head, color);
}

// Centres text, possibly of several lines, on a point. The box is sized from the painter's current
// font, so the font must be set first; the translucent fill keeps lines beneath faintly visible.
void draw_text_box(QPainter& p, QPointF centre, const QString& text, bool boxed) {
  const QFontMetricsF metrics(p.font());
  const QStringList lines = text.split('\n');
  double width = 0.0;
  for (const QString& line : lines) width = std::max(width, metrics.horizontalAdvance(line));
  const double height = metrics.height() * lines.size();
  const QRectF box(centre.x() - width / 2 - 2, centre.y() - height / 2 - 1, width + 4, height + 2);
  if (boxed) p.fillRect(box, QColor(255, 255, 255, 153));
  p.setPen(Qt::black);
  p.drawText(box, Qt::AlignCenter, text);
}

}  // namespace

std::vector<PlotPoint> spring_layout(const ArticulationGraph& g, int iterations, uint32_t seed) {
  const size_t n = g.vertices.size();
  std::vector<PlotPoint> pos(n);
  if (n == 0) return pos;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Braces evaluate left to right, so x always takes the first draw and y the second, which keeps
  // the layout repeatable.
  for (PlotPoint& p : pos) p = {unit(random), unit(random)};
  if (n == 1) return {PlotPoint{0.0, 0.0}};
  std::vector<std::vector<bool>> adjacent(n, std::vector<bool>(n, false));
  // Direction and duplicates do not matter to the layout; self-loops and edges with an index
  // outside the vertices are skipped.
  for (const auto& [a, b] : g.edges) {
    if (a >= 0 && b >= 0 && size_t(a) < n && size_t(b) < n && a != b) {
      adjacent[size_t(a)][size_t(b)] = adjacent[size_t(b)][size_t(a)] = true;
    }
  }
  // The distance at which a joined pair is in balance. With 4 nodes k is 0.5, and at d = 0.5 the
  // force below is 0.25 / 0.25 - 0.5 / 0.5 = 0; closer pairs repel, farther ones attract.
  const double k = 1.0 / std::sqrt(double(n));
  double t = 0.1;
  // The step limit shrinks linearly and stays above zero: with 250 iterations the last step still
  // uses 0.1 * 2 / 251, about 0.0008.
  const double dt = t / double(iterations + 1);
  std::vector<PlotPoint> move(n);
  for (int step = 0; step < iterations; ++step) {
    for (size_t i = 0; i < n; ++i) {
      move[i] = {};
      for (size_t j = 0; j < n; ++j) {
        if (i == j) continue;
        const double dx = pos[i].x - pos[j].x, dy = pos[i].y - pos[j].y;
        // The floor avoids a division by zero and caps the repulsion of nodes that nearly touch.
        const double d = std::max(std::hypot(dx, dy), 0.01);
        const double force = k * k / (d * d) - (adjacent[i][j] ? d / k : 0.0);
        move[i].x += dx * force;
        move[i].y += dy * force;
      }
    }
    // Nodes move only after all forces are known, so each force in a step sees the same positions.
    // A node moves by t, or by less when its force is below 0.01.
    for (size_t i = 0; i < n; ++i) {
      const double length = std::max(std::hypot(move[i].x, move[i].y), 0.01);
      pos[i].x += move[i].x * t / length;
      pos[i].y += move[i].y * t / length;
    }
    t -= dt;
  }
  PlotPoint mean;
  for (const PlotPoint& p : pos) mean.x += p.x / double(n), mean.y += p.y / double(n);
  double extent = 0.0;
  for (PlotPoint& p : pos) {
    p.x -= mean.x, p.y -= mean.y;
    // One extent serves both axes, so the proportions survive and the largest coordinate becomes 1
    // or -1.
    extent = std::max({extent, std::fabs(p.x), std::fabs(p.y)});
  }
  if (extent > 0.0) {
    for (PlotPoint& p : pos) p.x /= extent, p.y /= extent;
  }
  return pos;
}

void draw_articulation_graph(const ArticulationGraph& g, const PlotOptions& o,
                             const std::string& path) {
  ensure_gui_application();
  const std::vector<PlotPoint> layout = spring_layout(g);
  // Maps [-1, 1] to pixels and flips y, since image rows grow downwards: y = 1 lands at 70 and y =
  // -1 at 930. A node index outside the layout throws std::out_of_range.
  const auto at = [&](int node) {
    const PlotPoint& p = layout.at(size_t(node));
    return QPointF(kMargin + (p.x + 1.0) / 2.0 * (kWidth - 2 * kMargin),
                   kMargin + (1.0 - p.y) / 2.0 * (kHeight - 2 * kMargin));
  };
  QImage image(kWidth, kHeight, QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QFont font = p.font();
  font.setPixelSize(kFontPixels);
  p.setFont(font);

  // Painting order is stacking order: arrows first, then nodes, then text on top. Labels and
  // colours are read by joint edge index, so both lists need at least joint_edges entries.
  for (int e = 0; e < g.joint_edges; ++e) {
    const auto [from, to] = g.edges[size_t(e)];
    draw_arrow(p, at(from), at(to), color_of(g.edge_colors[size_t(e)]));
  }
  const int nodes = int(g.vertices.size());
  for (int v = 0; v < std::min(g.body_nodes, nodes); ++v) {
    const QPointF c = at(v);
    p.fillRect(QRectF(c.x() - kNodeSize / 2, c.y() - kNodeSize / 2, kNodeSize, kNodeSize),
               QColor("orange"));
  }
  if (o.plot_shapes) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("skyblue"));
    for (int v = g.body_nodes; v < nodes; ++v) p.drawEllipse(at(v), kNodeSize / 2, kNodeSize / 2);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor("gray"), 1.0, Qt::DashLine));
    for (size_t e = size_t(g.joint_edges); e < g.edges.size(); ++e) {
      p.drawLine(at(g.edges[e].first), at(g.edges[e].second));
    }
  }
  for (int e = 0; e < g.joint_edges; ++e) {
    const auto [from, to] = g.edges[size_t(e)];
    draw_text_box(p, (at(from) + at(to)) / 2.0, QString::fromStdString(g.edge_labels[size_t(e)]),
                  true);
  }
  for (int v = 0; v < nodes; ++v) {
    draw_text_box(p, at(v), QString::fromStdString(g.vertices[size_t(v)]), false);
  }

  if (o.show_legend) {
    struct Entry {
      QString text;
      int marker;  // 0 square, 1 arrow, 2 disc, 3 dashed line
    };
    std::vector<Entry> entries = {{"body", 0}, {"joint (child -> parent)", 1}};
    if (o.plot_shapes) entries.insert(entries.end(), {{"shape", 2}, {"shape-body connection", 3}});
    const QFontMetricsF metrics(p.font());
    double width = 0.0;
    for (const Entry& e : entries) width = std::max(width, metrics.horizontalAdvance(e.text));
    const double row = metrics.height() + 4;
    // Text starts 34 pixels from the left edge, so the extra 44 leaves 10 pixels to its right.
    const QRectF frame(10, 10, width + 44, row * double(entries.size()) + 8);
    p.setPen(QPen(QColor(200, 200, 200)));
    p.setBrush(QColor(255, 255, 255, 204));
    p.drawRect(frame);
    p.setBrush(Qt::NoBrush);
    for (size_t i = 0; i < entries.size(); ++i) {
      const double y = frame.top() + 4 + row * double(i) + row / 2;
      const QPointF mark(frame.left() + 16, y);
      switch (entries[i].marker) {
        case 0:
          p.fillRect(QRectF(mark.x() - 4, y - 4, 8, 8), QColor("orange"));
          break;
        case 1:
          // The arrow's tip is pulled back by 7 pixels, so this one ends 5 pixels right of the
          // mark.
          draw_arrow(p, mark - QPointF(10, 0), mark + QPointF(12, 0), Qt::black);
          break;
        case 2:
          p.setPen(Qt::NoPen);
          p.setBrush(QColor("skyblue"));
          p.drawEllipse(mark, 4, 4);
          p.setBrush(Qt::NoBrush);
          break;
        default:
          p.setPen(QPen(Qt::black, 1.0, Qt::DashLine));
          p.drawLine(mark - QPointF(10, 0), mark + QPointF(10, 0));
          break;
      }
      p.setPen(Qt::black);
      p.drawText(QPointF(frame.left() + 34, y + metrics.ascent() / 2 - 1), entries[i].text);
    }
  }
  // Painting has to be finished before the image is saved.
  p.end();
  if (!image.save(QString::fromStdString(path), "PNG")) {
    throw rz::RuntimeFailure("Could not write the articulation plot to " + path);
  }
}

std::string plot_articulation(const ModelBuilder& builder, const PlotOptions& options,
                              const std::optional<std::string>& path) {
  std::string target;
  if (path) {
    target = *path;
  } else {
    QTemporaryFile file(QDir::tempPath() + "/rirura_articulation_XXXXXX.png");
    // The file must outlive this object, whose destructor would otherwise delete it; the drawing
    // then overwrites it by name.
    file.setAutoRemove(false);
    if (!file.open()) {
      throw rz::RuntimeFailure("Could not create a file for the articulation plot in " +
                               QDir::tempPath().toStdString());
    }
    // The real name, with the X's replaced, is known only once the file has been opened.
    target = file.fileName().toStdString();
  }
  draw_articulation_graph(articulation_graph(builder, options), options, target);
  yarvel::engine_log::note("plot", "Articulation plot written to " + target);
  return target;
}

}  // namespace rirura
