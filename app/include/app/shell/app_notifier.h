#pragma once
// Application-wide notifications, one signal per notification name.

#include <QObject>

namespace yarvel::app::shell {

class AppNotifier : public QObject {
  Q_OBJECT
 public:
  static AppNotifier& shared();

 signals:
  // "YarvelMCPReconnectRequested": the local MCP endpoint should listen afresh.
  void mcpReconnectRequested();
};

}  // namespace yarvel::app::shell
