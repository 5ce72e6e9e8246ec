// Saved remote policy servers: one list for the whole studio, kept as JSON in the user defaults
// (YarvelSavedRemotePolicies); each entry's access key lives apart in the keychain under
// "remotePolicy." + the entry's id, never in the list. Main thread only.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/remote_policy/policy_server.h"
#include "app/remote_policy/remote_policy_config.h"

namespace yarvel::app::common {
class Keychain;
}
namespace yarvel::app::shell {
class UserDefaults;
}

namespace yarvel::app::policy {

// The client's own configuration type: one description of a connection for the client, the
// connect sheet and this store.
using RemotePolicyConfig = remote_policy::RemotePolicyConfig;

struct SavedRemotePolicy {
  // A random UUID, upper-case, made when the entry is first saved.
  QString id;
  QString name;
  // The robot the entry belongs to.
  QString robot;
  // The pairing code of a relayed connection; such entries are dropped when the store loads.
  std::optional<QString> code;
  std::optional<QString> url;
  // An access key for this entry was given to the keychain.
  bool hasKey = false;
  std::optional<remote_policy::DirectServer> server;

  // One line for lists.
  QString detail() const;
  QJsonObject toJson() const;
  // Absent when a required key is missing or a value has another type.
  static std::optional<SavedRemotePolicy> fromJson(const QJsonObject& object);
  bool operator==(const SavedRemotePolicy&) const = default;
};

class RemotePolicyStore : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kDefaultsKey = "YarvelSavedRemotePolicies";
  static constexpr const char* kKeyPrefix = "remotePolicy.";

  // Over the standard user defaults and the studio's keychain; made on first use.
  static RemotePolicyStore& shared();

  // Loads the saved list; entries of relayed connections are dropped (and the list rewritten).
  RemotePolicyStore(shell::UserDefaults& defaults, const common::Keychain& keychain,
                    QObject* parent = nullptr);

  const std::vector<SavedRemotePolicy>& all() const { return all_; }
  void setAll(std::vector<SavedRemotePolicy> entries);
  std::vector<SavedRemotePolicy> policies(const QString& robot) const;
  // Saves or updates the robot's entry for the server of `config`; nothing for a relay.
  std::optional<SavedRemotePolicy> save(const QString& name, const QString& robot,
                                        const RemotePolicyConfig& config);
  // The configuration that connects the robot to the entry's server again.
  RemotePolicyConfig config(const SavedRemotePolicy& entry) const;

 signals:
  void allChanged();

 private:
  void persist();

  shell::UserDefaults& defaults_;
  const common::Keychain& keychain_;
  std::vector<SavedRemotePolicy> all_;
};

}  // namespace yarvel::app::policy
