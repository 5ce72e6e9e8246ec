// The performance monitor of a measured run.
#include "app/play/perf_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>

namespace yarvel::app::play {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(PerfMonitor, ReportsTheFramesAfterTheWarmUpOnceWithTheExtraEntries) {
  // The monitor reads these through lambdas that capture them by reference, so assigning a
  // variable changes its next reading.
  double now = 100, cpu = 1, memory = 50;
  const QString folder = QDir(QString::fromStdString(testing::TempDir())).filePath("perf");
  // Attached at 100 with 3 s of warm-up and 20 s to measure, the monitor starts measuring at 103
  // and ends at the first frame at or after 123.
  PerfMonitor monitor("Yarvel_Arm", 3, 20,
                      {[&] { return now; }, [&] { return cpu; }, [&] { return memory; }, folder});
  int asked = 0;
  monitor.extra = [&] {
    ++asked;
    return QJsonObject{{"robot", "other"}, {"engine", "mujoco"}, {"path", "/tmp/a"}};
  };
  monitor.onRenderFrame(0.5);  // before the run starts
  monitor.attach();
  // Both frames fall before 103. Their long durations and the 9999 of work would show in the
  // percentiles and counts below if warm-up samples leaked in.
  for (const double at : {101.0, 102.5}) {
    now = at;
    cpu += 1;
    monitor.onRenderFrame(0.2);
    monitor.recordSimWork(9999);
  }
  // Measured: ten frames, three over 20 ms and one over 34 ms; the last one ends the run.
  const std::vector<double> frames{0.016, 0.025, 0.016, 0.040, 0.016,
                                   0.016, 0.025, 0.016, 0.016, 0.016};
  // Frames come at 103.5 to 111.5, then at 123.5, which makes the 20.5 s reported. Memory peaks at
  // 80 on the fifth frame and ends at 60, so peak and final footprint differ. The work samples
  // arrive as 300, 200, 100, so the percentiles need them sorted.
  for (size_t i = 0; i < frames.size(); ++i) {
    now = i + 1 == frames.size() ? 123.5 : 103.5 + i;
    memory = i == 4 ? 80 : 60;
    cpu += 0.125;
    if (i < 3) monitor.recordSimWork(100.0 * (3 - i));
    monitor.onRenderFrame(frames[i]);
  }
  ASSERT_TRUE(monitor.finished());
  cpu += 10;
  monitor.onRenderFrame(1);
  monitor.recordSimWork(1);
  EXPECT_EQ(asked, 1);

  QFile file(QDir(folder).filePath("perf_Yarvel_Arm.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray text = file.readAll();
  // Key order, the two-space indent and escaped slashes are lost in parsing, so they are checked
  // on the raw text.
  EXPECT_THAT(text.toStdString(), StartsWith("{\n  \"cpu_percent_of_one_core\" : "));
  EXPECT_THAT(text.toStdString(), HasSubstr("\"path\" : \"\\/tmp\\/a\""));
  const QJsonObject report = QJsonDocument::fromJson(text).object();
  EXPECT_EQ(report["robot"], "Yarvel_Arm") << "the monitor's own entry wins";
  EXPECT_EQ(report["engine"], "mujoco");
  EXPECT_DOUBLE_EQ(report["seconds"].toDouble(), 20.5);
  EXPECT_EQ(report["render_frames"], 10);
  EXPECT_EQ(report["frames_over_20ms"], 3);
  EXPECT_EQ(report["frames_over_34ms"], 1);
  EXPECT_DOUBLE_EQ(report["frame_ms_p50"].toDouble(), 16) << "the upper middle of ten";
  EXPECT_DOUBLE_EQ(report["frame_ms_p95"].toDouble(), 40);
  EXPECT_DOUBLE_EQ(report["sim_work_us_p50"].toDouble(), 200);
  EXPECT_DOUBLE_EQ(report["sim_work_us_p95"].toDouble(), 300);
  // The mean rate divides by the summed frame durations, 7 × 0.016 + 2 × 0.025 + 0.040 = 0.202 s,
  // and not by the 20.5 s of the run.
  EXPECT_NEAR(report["render_fps_mean"].toDouble(), 10 / 0.202, 1e-9);
  // CPU time from the last warm-up frame to the report.
  EXPECT_DOUBLE_EQ(report["cpu_percent_of_one_core"].toDouble(), 1.25 / 20.5 * 100);
  EXPECT_DOUBLE_EQ(report["memory_peak_mb"].toDouble(), 80);
  EXPECT_DOUBLE_EQ(report["memory_footprint_mb"].toDouble(), 60);
  EXPECT_EQ(report["thermal_state"], "unknown");
  EXPECT_FALSE(report["device"].toString().isEmpty());
}

}  // namespace
}  // namespace yarvel::app::play
