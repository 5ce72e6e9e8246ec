#include "app/room_scans/run_log.h"

#include <QDir>
#include <QLocale>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "app/common/uuid_text.h"

namespace yarvel::app::room_scans {
namespace {

const char* const kSummaryColumns[] = {
    "base_vx",       "base_vy",    "base_wz", "height",      "roll",
    "pitch",         "cmd_vx",     "cmd_vy",  "cmd_wz",      "n_feet_in_contact",
    "n_feet",        "slip_speed", "fallen",  "energy_rate", "remote_latency_ms",
    "policy_rate_hz"};

// Numbers are written the same whatever the user's locale.
QString formatted(double value, std::chars_format format, int precision) {
  std::array<char, 64> text{};
  const auto end = std::to_chars(text.data(), text.data() + text.size(), value, format, precision);
  return QString::fromLatin1(text.data(), end.ptr - text.data());
}

QString number(float value) {
  if (!std::isfinite(value)) return QStringLiteral("nan");
  return formatted(static_cast<double>(value), std::chars_format::general, 5);
}

QString textField(const QString& text) {
  if (!text.contains(QRegularExpression(QStringLiteral("[,\"\n\r]")))) return text;
  return '"' + QString(text).replace('"', QStringLiteral("\"\"")) + '"';
}

// The first free name in `directory`: the base, then "base (2)", "base (3)", …, with `extension`.
QString uniqueName(const QString& base, const QString& extension, const QString& directory) {
  std::set<QString> taken;
  for (const QString& entry : QDir(directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                        QDir::Hidden | QDir::System)) {
    taken.insert(entry.toLower());
  }
  for (int n = 1;; ++n) {
    const QString name = (n == 1 ? base : base + QStringLiteral(" (%1)").arg(n)) + '.' + extension;
    if (!taken.count(name.toLower())) return name;
  }
}

}  // namespace

QString RunLogCSV::runsDirectory() {
  return QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
      .filePath(QStringLiteral("workspace_files/runs"));
}

QString RunLogCSV::fileName(const QDateTime& at) {
  return QStringLiteral("run_") +
         QLocale::c().toString(at.toLocalTime(), QStringLiteral("yyyyMMdd_HHmmss")) +
         QStringLiteral(".csv");
}

QString RunLogCSV::header(int64_t coords, int64_t dofs, bool identified) {
  QStringList fields{QStringLiteral("t")};
  if (identified)
    fields << "robot_id"
           << "robot_name"
           << "robot_model";
  for (const char* column : kSummaryColumns) fields << QString::fromLatin1(column);
  for (int64_t i = 0; i < coords; ++i) fields << QStringLiteral("q") + QString::number(i);
  for (int64_t i = 0; i < dofs; ++i) fields << QStringLiteral("tau") + QString::number(i);
  fields << QStringLiteral("contact_count");
  return fields.join(',');
}

QString RunLogCSV::row(double t, const std::vector<float>& summary,
                       const std::vector<float>& jointQ, const std::vector<float>& jointTorque,
                       int64_t contactCount, const std::optional<RunLogRobot>& robot) {
  QStringList fields{formatted(t, std::chars_format::fixed, 3)};
  if (robot) {
    fields << common::uuidText(robot->id) << textField(robot->name) << textField(robot->model);
  }
  for (size_t i = 0; i < std::size(kSummaryColumns); ++i) {
    fields << number(i < summary.size() ? summary[i] : 0.0F);
  }
  for (const float q : jointQ) fields << number(q);
  for (const float tau : jointTorque) fields << number(tau);
  fields << QString::number(contactCount);
  return fields.join(',');
}

std::unique_ptr<RunLogWriter> RunLogWriter::create(int64_t coords, int64_t dofs,
                                                   std::optional<RunLogRobot> robot,
                                                   const QString& directory, const QDateTime& date,
                                                   scene::FrameClock clock) {
  std::unique_ptr<RunLogWriter> writer(new RunLogWriter());
  writer->clock_ = std::move(clock);
  writer->lastFlush_ = writer->clock_();
  // A folder that cannot be made shows in the file that cannot be created.
  QDir().mkpath(directory);
  const QString name = RunLogCSV::fileName(date);
  writer->url_ =
      QDir(directory).filePath(uniqueName(name.chopped(4), QStringLiteral("csv"), directory));
  auto handle = std::make_unique<QFile>(writer->url_);
  if (!handle->open(QIODevice::WriteOnly | QIODevice::NewOnly)) return nullptr;
  writer->handle_ = std::move(handle);
  writer->coords_ = coords;
  writer->dofs_ = dofs;
  writer->robot_ = std::move(robot);
  writer->buffer_ = (RunLogCSV::header(coords, dofs, writer->robot_.has_value()) + '\n').toUtf8();
  return writer;
}

std::vector<float> RunLogWriter::fit(std::vector<float> values, int64_t count) {
  values.resize(static_cast<size_t>(std::max<int64_t>(count, 0)),
                std::numeric_limits<float>::quiet_NaN());
  return values;
}

void RunLogWriter::append(const QString& row) {
  buffer_ += (row + '\n').toUtf8();
  ++rows_;
  if (buffer_.size() >= kFlushBytes || clock_() - lastFlush_ >= kFlushSeconds) flush();
}

void RunLogWriter::flush() {
  if (!handle_ || buffer_.isEmpty()) return;
  handle_->write(buffer_);
  handle_->flush();
  buffer_.clear();
  lastFlush_ = clock_();
}

QString RunLogWriter::finish() {
  flush();
  if (handle_) {
    handle_->close();
    handle_.reset();
  }
  return url_;
}

}  // namespace yarvel::app::room_scans
