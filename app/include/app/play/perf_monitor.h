#pragma once
// One timed performance run of the live 3D view: after a warm-up it records, for a fixed
// duration, every frame's interval, the simulation work reported to it, the process's CPU time
// and its memory footprint, then writes one JSON report ("perf_<name>.json") and prints it once.
// Main thread only.

#include <QJsonObject>
#include <QString>
#include <functional>
#include <vector>

namespace yarvel::app::play {

class PerfMonitor {
 public:
  // Where the monitor reads time, CPU time (seconds) and memory footprint (MiB), and the folder
  // its report goes to; by default the system's and the "perf" folder of the application data.
  struct Sources {
    std::function<double()> wallClock;
    std::function<double()> cpuSeconds;
    std::function<double()> memoryFootprintMB;
    QString folder;
  };

  PerfMonitor(QString name, double warmup, double duration, Sources sources = {});

  // Starts the run: the warm-up counts from now.
  void attach();
  // One rendered frame, `dt` seconds after the previous one.
  void onRenderFrame(double dt);
  // The time one simulated step or batch took.
  void recordSimWork(double micros);
  bool finished() const { return finished_; }
  const QString& name() const { return name_; }

  // Further report entries, asked for once when the report is made; the monitor's own win.
  std::function<QJsonObject()> extra;

  // The report text: two-space indentation, " : " between key and value, sorted keys and
  // escaped forward slashes.
  static QByteArray prettyJSON(const QJsonObject& report);

 private:
  void finish(double seconds);

  QString name_;
  double warmup_;
  double duration_;
  Sources sources_;
  std::vector<double> frameDeltas_;
  std::vector<double> simMicros_;
  double start_ = 0;
  double cpuStart_ = 0;
  double memPeak_ = 0;
  bool attached_ = false;
  bool finished_ = false;
};

}  // namespace yarvel::app::play
