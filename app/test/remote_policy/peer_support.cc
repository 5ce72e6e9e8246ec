/*
 * Runs Python peer scripts for the tests and talks to them through their output streams. A
 * reference run is read to its end and turned into JSON objects, while a server lives as long as
 * its object and first reports its port on standard output. From then on its standard error is the
 * channel that is waited on, and it feeds the log. The wait helper turns the Qt event loop in the
 * calling thread, so work that depends on that loop moves on while a test waits.
 */
#include "peer_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QJsonDocument>
#include <QProcessEnvironment>

namespace yarvel::app::remote_policy::test {

QString peerScript(const QString& name) {
  return qEnvironmentVariable("YARVEL_REMOTE_PEERS") + "/" + name;
}

static QString python() {
  const QString configured = qEnvironmentVariable("YARVEL_PYTHON");
  return configured.isEmpty() ? QStringLiteral("/usr/bin/python3") : configured;
}

std::map<std::string, QJsonObject> runReference(const QString& script, const QStringList& args) {
  QProcess process;
  process.start(python(), QStringList{peerScript(script)} + args);
  // A timeout is recorded but does not stop here; whatever was printed so far is still parsed and
  // returned.
  EXPECT_TRUE(process.waitForFinished(60000)) << script.toStdString();
  EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
  std::map<std::string, QJsonObject> out;
  for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
    if (line.trimmed().isEmpty()) continue;
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    // A later line with the same name replaces the earlier one.
    out[object.value("name").toString().toStdString()] = object;
  }
  return out;
}

bool waitFor(const std::function<bool()>& condition, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Gives up the processor between checks, as processEvents returns early when nothing is
    // pending.
    QThread::msleep(5);
  }
  return true;
}

Bytes fromHex(const QString& hex) {
  const QByteArray raw = QByteArray::fromHex(hex.toLatin1());
  return Bytes(raw.begin(), raw.end());
}

PeerServer::PeerServer(const QString& script, const QStringList& args)
    : process_(std::make_unique<QProcess>()) {
  process_->start(python(), QStringList{peerScript(script)} + args);
  if (!process_->waitForStarted(10000)) {
    ADD_FAILURE() << "could not start " << script.toStdString();
    return;
  }
  QByteArray out;
  // The port line may arrive in pieces, so output is gathered until a newline shows up.
  while (!out.contains('\n') && process_->waitForReadyRead(20000)) {
    out += process_->readAllStandardOutput();
  }
  const QByteArray line = out.left(out.indexOf('\n')).trimmed();
  if (!line.startsWith("PORT ")) {
    ADD_FAILURE() << script.toStdString() << " did not start: " << out.toStdString()
                  << process_->readAllStandardError().toStdString();
    return;
  }
  port_ = line.mid(5).toInt();
  // waitForReadyRead watches the current read channel; without this switch log() would wait on
  // standard output.
  process_->setReadChannel(QProcess::StandardError);
}

PeerServer::~PeerServer() {
  if (process_->state() != QProcess::NotRunning) {
    process_->kill();
    process_->waitForFinished(5000);
  }
}

QString PeerServer::url(const QString& scheme, const QString& path) const {
  return scheme + "://127.0.0.1:" + QString::number(port_) + path;
}

QStringList PeerServer::log() {
  // The server logs before it answers; a short quiet spell means nothing more is coming.
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < 2000 && process_->waitForReadyRead(150)) {
    stderr_ += process_->readAllStandardError();
  }
  // Picks up bytes buffered before the loop, for which waitForReadyRead signals nothing new.
  stderr_ += process_->readAllStandardError();
  QStringList lines;
  // stderr_ is never cleared, so each call returns the lines from the start and fixed indexes stay
  // valid.
  for (const QByteArray& line : stderr_.split('\n')) {
    if (!line.trimmed().isEmpty()) lines << QString::fromUtf8(line);
  }
  return lines;
}

}  // namespace yarvel::app::remote_policy::test
