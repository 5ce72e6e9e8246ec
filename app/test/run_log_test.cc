#include "app/room_scans/run_log.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <limits>

namespace yarvel::app::room_scans {
namespace {

QByteArray contents(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

const QDateTime kStart(QDate(2026, 3, 7), QTime(9, 5, 2));

TEST(RunLogCSV, TheHeaderNamesEveryColumnOfTheRow) {
  EXPECT_EQ(RunLogCSV::header(0, 0, false),
            "t,base_vx,base_vy,base_wz,height,roll,pitch,cmd_vx,cmd_vy,cmd_wz,n_feet_in_contact,"
            "n_feet,slip_speed,fallen,energy_rate,remote_latency_ms,policy_rate_hz,contact_count");
  EXPECT_TRUE(
      RunLogCSV::header(2, 1, true).startsWith("t,robot_id,robot_name,robot_model,base_vx,"));
  EXPECT_TRUE(RunLogCSV::header(2, 1, true).endsWith(",policy_rate_hz,q0,q1,tau0,contact_count"));
  EXPECT_EQ(RunLogCSV::fileName(kStart), "run_20260307_090502.csv");
  EXPECT_TRUE(RunLogCSV::runsDirectory().endsWith("/workspace_files/runs"));
}

TEST(RunLogCSV, ARowPrintsTimeValuesAndQuotedNamesTheSameInEveryLocale) {
  const QUuid id = QUuid::fromString(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> summary(12, 0.25F);
  summary[0] = 1e6F;
  const QString row = RunLogCSV::row(2.5005, summary, {0, -1.5e-7F}, {inf}, 3,
                                     RunLogRobot{id, "arm, \"left\"", "Arm"});
  EXPECT_EQ(row,
            "2.501,0F8FAD5B-D9CB-469F-A165-70867728950E,\"arm, \"\"left\"\"\",Arm,1e+06,0.25,0.25,"
            "0.25,0.25,0.25,0.25,0.25,0.25,0.25,0.25,0.25,0,0,0,0,0,-1.5e-07,nan,3");
  EXPECT_EQ(RunLogCSV::row(0, std::vector<float>(20, 1), {}, {}, 0, std::nullopt),
            "0.000,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,0");
  const auto line = [](const QString& name) {
    return RunLogCSV::row(0, {}, {}, {}, 0, RunLogRobot{QUuid(), name, "m"}).section(',', 2, -1);
  };
  EXPECT_TRUE(line("plain").startsWith("plain,m,"));
  EXPECT_TRUE(line("two\nlines").startsWith("\"two\nlines\",m,"));
  EXPECT_TRUE(line("cr\r").startsWith("\"cr\r\",m,"));
}

TEST(RunLogWriter, FitCutsOrFillsWithNan) {
  EXPECT_EQ(RunLogWriter::fit({1, 2, 3}, 2), (std::vector<float>{1, 2}));
  const auto filled = RunLogWriter::fit({1}, 3);
  ASSERT_EQ(filled.size(), 3u);
  EXPECT_EQ(filled[0], 1);
  EXPECT_TRUE(std::isnan(filled[1]) && std::isnan(filled[2]));
}

TEST(RunLogWriter, RowsReachTheFileOnceASecondOr64KiBAndAtTheEnd) {
  const QTemporaryDir folder;
  const QString runs = folder.filePath("docs/runs");
  double now = 10;
  auto writer = RunLogWriter::create(1, 0, std::nullopt, runs, kStart, [&] { return now; });
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->url(), runs + "/run_20260307_090502.csv") << "the folder is made";
  const QByteArray header = (RunLogCSV::header(1, 0, false) + '\n').toUtf8();
  EXPECT_EQ(contents(writer->url()), "") << "nothing written before the first flush";
  writer->append("a");
  now = 10.999;
  writer->append("b");
  EXPECT_EQ(contents(writer->url()), "");
  now = 11;
  writer->append("c");
  EXPECT_EQ(contents(writer->url()), header + "a\nb\nc\n") << "one second after the start";

  // 65,535 bytes wait for the clock, 65,536 go at once.
  writer->append(QString(RunLogWriter::kFlushBytes - 2, 'x'));
  EXPECT_EQ(writer->buffer().size(), RunLogWriter::kFlushBytes - 1);
  writer->append("");
  EXPECT_TRUE(writer->buffer().isEmpty());
  writer->append("d");
  EXPECT_EQ(writer->rows(), 6);
  const QString path = writer->finish();
  const QByteArray written = contents(path);
  EXPECT_TRUE(written.endsWith("\n\nd\n"));
  writer->append("late");
  EXPECT_EQ(writer->finish(), path);
  EXPECT_EQ(contents(path), written) << "a finished log is never written again";
}

TEST(RunLogWriter, ALogStartedInTheSameSecondTakesTheNextFreeName) {
  const QTemporaryDir folder;
  QFile taken(folder.filePath("RUN_20260307_090502 (2).CSV"));
  ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
  auto first = RunLogWriter::create(0, 0, std::nullopt, folder.path(), kStart);
  auto second = RunLogWriter::create(0, 0, std::nullopt, folder.path(), kStart);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(QFileInfo(first->url()).fileName(), "run_20260307_090502.csv");
  EXPECT_EQ(QFileInfo(second->url()).fileName(), "run_20260307_090502 (3).csv");
  EXPECT_EQ(contents(first->finish()), (RunLogCSV::header(0, 0, false) + '\n').toUtf8())
      << "a log stopped before any row holds its header";
  QFile blocker(folder.filePath("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  EXPECT_FALSE(RunLogWriter::create(0, 0, std::nullopt, folder.filePath("file/runs"), kStart))
      << "a folder that cannot be made";
}

}  // namespace
}  // namespace yarvel::app::room_scans
