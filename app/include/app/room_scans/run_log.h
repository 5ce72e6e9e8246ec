#pragma once
// Run logs: CSV files holding one robot's telemetry, a row per telemetry ingest of the scene
// (time, the 16 summary values, joint coordinates, joint torques, contact count). Rows are kept
// in memory and written at most about once a second or per 64 KiB. Main thread only.

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <QUuid>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/scene/frame_clock.h"

namespace yarvel::app::room_scans {

// The logged robot: the scene robot's id, display name and model.
struct RunLogRobot {
  QUuid id;
  QString name;
  QString model;
  bool operator==(const RunLogRobot&) const = default;
};

// The file's home, name and format.
struct RunLogCSV {
  // "workspace_files/runs" in the user's documents folder; not created here.
  static QString runsDirectory();
  // "run_" + the local time as yyyyMMdd_HHmmss + ".csv".
  static QString fileName(const QDateTime& at);
  static QString header(int64_t coords, int64_t dofs, bool identified);
  // One data line without its line end; the summary is fitted to 16 values (zeros added), the
  // joint lists are written as given.
  static QString row(double t, const std::vector<float>& summary, const std::vector<float>& jointQ,
                     const std::vector<float>& jointTorque, int64_t contactCount,
                     const std::optional<RunLogRobot>& robot);
};

// One open log file and the text not yet written to it.
class RunLogWriter {
 public:
  // A new file in `directory` (made when missing) named for `date`, with " (2)", " (3)", … when
  // the name is taken in any letter case; none when the file cannot be made or opened. Nothing
  // is written until the first flush.
  static std::unique_ptr<RunLogWriter> create(int64_t coords, int64_t dofs,
                                              std::optional<RunLogRobot> robot,
                                              const QString& directory, const QDateTime& date,
                                              scene::FrameClock clock = scene::monotonicClock());
  // `values` cut to `count`, or filled up to it with NaN.
  static std::vector<float> fit(std::vector<float> values, int64_t count);

  // Adds one data line and writes the buffer once it holds 64 KiB or a second has passed since
  // the last write.
  void append(const QString& row);
  // Writes the buffer when the file is open and the buffer is not empty.
  void flush();
  // Writes what remains and closes the file; the same path every time it is called.
  QString finish();

  const QString& url() const { return url_; }
  const QByteArray& buffer() const { return buffer_; }
  int64_t rows() const { return rows_; }
  int64_t coords() const { return coords_; }
  int64_t dofs() const { return dofs_; }
  const std::optional<RunLogRobot>& robot() const { return robot_; }

  static constexpr qsizetype kFlushBytes = 65536;
  static constexpr double kFlushSeconds = 1.0;

 private:
  RunLogWriter() = default;

  QString url_;
  QByteArray buffer_;  // UTF-8
  std::unique_ptr<QFile> handle_;
  double lastFlush_ = 0;
  int64_t rows_ = 0;
  int64_t coords_ = 0;
  int64_t dofs_ = 0;
  std::optional<RunLogRobot> robot_;
  scene::FrameClock clock_;
};

}  // namespace yarvel::app::room_scans
