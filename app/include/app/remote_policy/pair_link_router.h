// Pairing codes that arrive by link: the router that holds a code while it is routed to a robot
// (or kept for the connect sheet), and the status line shown while that robot pairs.
// Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <functional>
#include <optional>

#include "app/remote_policy/remote_policy_client_model.h"

namespace yarvel::app::remote_policy {

// A code of exactly six characters as "123 456"; any other code unchanged.
QString shownPairingCode(const QString& code);

class PairLinkRouterModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString sheetCode READ sheetCodeText NOTIFY changed)
  Q_PROPERTY(bool hasSheetCode READ hasSheetCode NOTIFY changed)
  Q_PROPERTY(QString bannerText READ bannerText NOTIFY changed)

 public:
  struct Active {
    int robot = 0;
    QString name;
    QString code;
    QUuid id;
    bool operator==(const Active&) const = default;
  };
  // What the routing reads of, and does to, the scene view.
  struct RoutingScene {
    std::function<bool()> canTakeCode;  // the engine is ready and no build is under way
    // The selected robot's index and name, when it exists and is not a training-task robot.
    std::function<std::optional<std::pair<int, QString>>()> selectedRobot;
    std::function<void()> closeLibrary;
    std::function<void()> openBuildLibrary;
  };

  static PairLinkRouterModel& shared();

  std::optional<QString> incoming;
  std::optional<QString> sheetCode;
  std::optional<Active> active;
  std::optional<QString> rejected;

  void setIncoming(std::optional<QString> code);
  void setSheetCode(std::optional<QString> code);
  void setActive(std::optional<Active> value);
  // Routes `incoming` once the scene can take it, checking again every 0.2 s.
  void route(RoutingScene scene);
  // The routing steps once the scene can take the code.
  void routeNow(const RoutingScene& scene);

  QString sheetCodeText() const { return sheetCode.value_or(QString()); }
  bool hasSheetCode() const { return sheetCode.has_value(); }
  QString bannerText() const;
  Q_INVOKABLE void forgetSheetCode() { setSheetCode(std::nullopt); }

 signals:
  void changed();

 private:
  QTimer retry_;
};

// The status line over the scene while one robot pairs through a link.
class PairLinkStatusModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString line READ line NOTIFY changed)
  Q_PROPERTY(bool isError READ isError NOTIFY changed)

 public:
  static constexpr int kCloseAfterMs = 6000;

  PairLinkStatusModel(RemotePolicyClientModel* client, PairLinkRouterModel::Active active,
                      QObject* parent = nullptr);
  ~PairLinkStatusModel() override;

  QString line() const;
  bool isError() const;
  const std::optional<QString>& failure() const { return failure_; }
  const PairLinkRouterModel::Active& active() const { return active_; }
  // A tap on the line.
  Q_INVOKABLE void tap() { emit closeRequested(); }

 signals:
  void changed();
  void closeRequested();

 private:
  void statusChanged();

  QPointer<RemotePolicyClientModel> client_;
  PairLinkRouterModel::Active active_;
  std::optional<QString> failure_;
  std::optional<bool> connectedKey_;
  QTimer closeTimer_;
};

}  // namespace yarvel::app::remote_policy
