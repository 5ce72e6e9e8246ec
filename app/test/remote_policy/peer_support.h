// Test peers: Debian's Python packages run as reference encoders or as loopback servers.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/remote_policy/msgpack.h"

namespace yarvel::app::remote_policy::test {

QString peerScript(const QString& name);
// Runs a peer script to its end; its standard output, one JSON object a line, by "name".
std::map<std::string, QJsonObject> runReference(const QString& script, const QStringList& args);
Bytes fromHex(const QString& hex);
// Runs the event loop until `condition` holds or `ms` milliseconds pass; whether it held.
bool waitFor(const std::function<bool()>& condition, int ms);

// A loopback server script that prints "PORT <n>" once listening; ended when destroyed. The
// server writes what it received as JSON lines on its standard error, kept in `log()`.
class PeerServer {
 public:
  PeerServer(const QString& script, const QStringList& args = {});
  ~PeerServer();
  int port() const { return port_; }
  QString url(const QString& scheme, const QString& path = {}) const;
  // Lines the server wrote to standard error so far.
  QStringList log();

 private:
  std::unique_ptr<QProcess> process_;
  int port_ = 0;
  QByteArray stderr_;
};

}  // namespace yarvel::app::remote_policy::test
