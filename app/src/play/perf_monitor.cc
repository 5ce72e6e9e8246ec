/*
 * Measures frame times, simulation work, CPU use and memory over a play session and reports them
 * once as JSON. attach() starts the clock; frames during the warm-up only refresh the CPU
 * baseline, and later ones add samples until a frame falls past the end of the measured span. That
 * frame calls finish(), which sorts the samples, writes the report to a file and prints it. Both
 * recorders ignore calls before attach() and after finish(). Clock, CPU, memory and folder come
 * from sources_, so a caller can replace each of them.
 */
#include "app/play/perf_monitor.h"

#include <sys/resource.h>
#include <sys/utsname.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <algorithm>
#include <cstdio>
#include <numeric>

namespace yarvel::app::play {
namespace {

// User plus system time over all threads of the process, so it can grow faster than the wall
// clock.
double processCPUSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Linux keeps no footprint figure; the resident set is the memory the process holds. 0 when it
// cannot be read.
double residentMB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    // Cuts the six-character label and takes the first word, which is in kB: "VmRSS:  204800 kB"
    // gives 200.
    if (line.startsWith("VmRSS:"))
      return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
  }
  return 0;
}

QString machine() {
  utsname name{};
  if (uname(&name) != 0) return {};
  // The length is bounded by the array, so reading stops there even without a terminator.
  return QString::fromUtf8(name.machine, static_cast<qsizetype>(qstrnlen(name.machine, sizeof name.machine)));
}

// The element at p × count of the sorted list, no interpolation; 0 for an empty list.
double pct(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // With 200 samples, p = 0.95 picks index 190. The cap keeps p = 1 inside the list.
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()));
  return sorted[at];
}

void indent(QByteArray& out, int depth) { out.append(QByteArray(2 * depth, ' ')); }

// Recurses with the depth of the enclosing bracket: children are indented one level deeper and the
// closing bracket returns to depth. QJsonObject iterates in key order, so that is the order in the
// text.
void writeValue(QByteArray& out, const QJsonValue& value, int depth) {
  if (value.isObject()) {
    const QJsonObject object = value.toObject();
    if (object.isEmpty()) {
      out.append("{}");
      return;
    }
    out.append("{\n");
    for (auto it = object.begin(); it != object.end(); ++it) {
      indent(out, depth + 1);
      // The key goes through the scalar branch, which gives it quotes and escapes.
      writeValue(out, it.key(), depth + 1);
      out.append(" : ");
      writeValue(out, it.value(), depth + 1);
      out.append(std::next(it) == object.end() ? "\n" : ",\n");
    }
    indent(out, depth);
    out.append('}');
  } else if (value.isArray()) {
    const QJsonArray array = value.toArray();
    if (array.isEmpty()) {
      out.append("[]");
      return;
    }
    out.append("[\n");
    for (qsizetype i = 0; i < array.size(); ++i) {
      indent(out, depth + 1);
      writeValue(out, array[i], depth + 1);
      out.append(i + 1 == array.size() ? "\n" : ",\n");
    }
    indent(out, depth);
    out.append(']');
  } else {
    // One scalar as Qt writes it, with forward slashes escaped.
    QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // QJsonDocument takes only an array or object at the top, hence the one-element array;
    // dropping its brackets turns "[0.5]" into "0.5".
    text = text.mid(1, text.size() - 2);
    out.append(text.replace("/", "\\/"));
  }
}

}  // namespace

PerfMonitor::PerfMonitor(QString name, double warmup, double duration, Sources sources)
    : name_(std::move(name)), warmup_(warmup), duration_(duration), sources_(std::move(sources)) {
  // Only sources the caller left out get a default.
  if (!sources_.wallClock) {
    sources_.wallClock = [] { return QDateTime::currentMSecsSinceEpoch() / 1000.0; };
  }
  if (!sources_.cpuSeconds) sources_.cpuSeconds = processCPUSeconds;
  if (!sources_.memoryFootprintMB) sources_.memoryFootprintMB = residentMB;
  if (sources_.folder.isEmpty()) {
    sources_.folder = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                          .filePath(QStringLiteral("perf"));
  }
}

void PerfMonitor::attach() {
  start_ = sources_.wallClock();
  attached_ = true;
}

void PerfMonitor::onRenderFrame(double dt) {
  if (finished_ || !attached_) return;
  const double elapsed = sources_.wallClock() - start_;
  if (elapsed < warmup_) {
    // Each warm-up frame overwrites this, so the baseline is the last CPU reading before measuring
    // begins.
    cpuStart_ = sources_.cpuSeconds();
    return;
  }
  frameDeltas_.push_back(dt);
  memPeak_ = std::max(memPeak_, sources_.memoryFootprintMB());
  // With a warm-up of 2 s and a duration of 10 s, a frame at 12.01 s ends the run and 10.01 s is
  // reported. The end is noticed only when a frame arrives, and that frame's own samples are
  // already included.
  if (elapsed > warmup_ + duration_) finish(elapsed - warmup_);
}

void PerfMonitor::recordSimWork(double micros) {
  if (finished_ || !attached_ || sources_.wallClock() - start_ <= warmup_) return;
  simMicros_.push_back(micros);
}

void PerfMonitor::finish(double seconds) {
  // Set first, so that recorder calls made from here on leave the samples alone.
  finished_ = true;
  // pct() needs sorted input; the mean and the counts below do not depend on order.
  std::sort(frameDeltas_.begin(), frameDeltas_.end());
  std::sort(simMicros_.begin(), simMicros_.end());
  const double mean =
      frameDeltas_.empty()
          ? 0
          : std::accumulate(frameDeltas_.begin(), frameDeltas_.end(), 0.0) / frameDeltas_.size();
  // The limit is in seconds, like the frame deltas.
  const auto over = [&](double limit) {
    return static_cast<qint64>(std::count_if(frameDeltas_.begin(), frameDeltas_.end(),
                                             [&](double dt) { return dt > limit; }));
  };
  // Frame deltas are in seconds and are scaled to milliseconds here, while simulation samples are
  // already in microseconds. A mean delta of 0.02 s gives 50 frames per second. CPU use is
  // relative to one core: 15 CPU seconds over 10 s of measuring is 150 percent.
  QJsonObject report{
      {"robot", name_},
      {"seconds", seconds},
      {"render_frames", static_cast<qint64>(frameDeltas_.size())},
      {"render_fps_mean", mean > 0 ? 1 / mean : 0},
      {"frame_ms_p50", pct(frameDeltas_, 0.5) * 1000},
      {"frame_ms_p95", pct(frameDeltas_, 0.95) * 1000},
      {"frame_ms_p99", pct(frameDeltas_, 0.99) * 1000},
      {"frames_over_20ms", over(0.02)},
      {"frames_over_34ms", over(0.034)},
      {"sim_work_us_p50", pct(simMicros_, 0.5)},
      {"sim_work_us_p95", pct(simMicros_, 0.95)},
      {"cpu_percent_of_one_core", (sources_.cpuSeconds() - cpuStart_) / seconds * 100},
      {"memory_footprint_mb", sources_.memoryFootprintMB()},
      {"memory_peak_mb", memPeak_},
      // Linux reports no thermal state.
      {"thermal_state", "unknown"},
      {"device", machine()}};
  // The caller's extra fields can add to the report but not replace a figure measured here.
  if (extra) {
    const QJsonObject more = extra();
    for (auto it = more.begin(); it != more.end(); ++it) {
      if (!report.contains(it.key())) report.insert(it.key(), it.value());
    }
  }
  QDir().mkpath(sources_.folder);
  QFile file(QDir(sources_.folder).filePath("perf_" + name_ + ".json"));
  // A report that cannot be written is only printed.
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(prettyJSON(report));
  // Compact JSON keeps the report on one line, which a reader of the output can find by its
  // prefix.
  const QByteArray line = "PERF " + QJsonDocument(report).toJson(QJsonDocument::Compact) + '\n';
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
  // Flushed at once, so the line does not wait in the buffer when the output is a pipe.
  std::fflush(stdout);
}

QByteArray PerfMonitor::prettyJSON(const QJsonObject& report) {
  QByteArray out;
  writeValue(out, report, 0);
  return out;
}

}  // namespace yarvel::app::play
