// The connect sheet of one scene robot: pair by the 6-digit code or connect to a server by its
// address, key, detected or chosen type and advanced options. Texts, enabled rules and the
// field rules live here so that tests check them without a window. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/common/keychain.h"
#include "app/remote_policy/policy_server.h"
#include "app/remote_policy/policy_server_probe.h"
#include "app/remote_policy/remote_policy_client_model.h"
#include "app/remote_policy/remote_policy_config.h"
#include "app/shell/user_defaults.h"

namespace yarvel::app::remote_policy {

// What the sheet reads of the open scene.
struct SheetScene {
  struct Robot {
    QString id;     // the instance identity
    QString robot;  // the key of the robot kind
    bool hasAssetUSD = false;
    QString name;  // the display name
  };
  std::function<std::vector<Robot>()> robots;
  std::function<int()> selectedRobot;
  // The joint names the engine world reports for a robot; absent without a world or robot.
  std::function<std::optional<std::vector<std::string>>(int index)> engineJointNames;
  std::function<RemotePolicyClientModel*(int index)> remotePolicy;
};

class RemotePolicySheetModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(int tab READ tab WRITE setTab NOTIFY changed)
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
  Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY changed)
  Q_PROPERTY(QString key READ key WRITE setKey NOTIFY changed)
  // -1 is "Detect automatically", else the index of the kind in declaration order.
  Q_PROPERTY(int kindIndex READ kindIndex WRITE setKindIndex NOTIFY changed)
  Q_PROPERTY(int actionSpaceIndex READ actionSpaceIndex WRITE setActionSpaceIndex NOTIFY changed)
  Q_PROPERTY(QString hzText READ hzText WRITE setHzText NOTIFY changed)
  Q_PROPERTY(int openpiFormatIndex READ openpiFormatIndex WRITE setOpenpiFormatIndex NOTIFY changed)
  Q_PROPERTY(QString optionKeys READ optionKeys WRITE setOptionKeys NOTIFY changed)
  Q_PROPERTY(QString model READ model WRITE setModel NOTIFY changed)
  Q_PROPERTY(bool preRoll READ preRoll WRITE setPreRoll NOTIFY changed)
  Q_PROPERTY(bool showAdvanced READ showAdvanced WRITE setShowAdvanced NOTIFY changed)
  Q_PROPERTY(QString saveName READ saveName WRITE setSaveName NOTIFY changed)
  Q_PROPERTY(bool codeFocused READ codeFocused WRITE setCodeFocused NOTIFY changed)
  Q_PROPERTY(bool detecting READ detecting NOTIFY changed)
  Q_PROPERTY(QString detectError READ detectError NOTIFY changed)
  Q_PROPERTY(QString detectedText READ detectedText NOTIFY changed)
  Q_PROPERTY(bool hasRobot READ hasRobot NOTIFY changed)
  Q_PROPERTY(QString robotText READ robotText NOTIFY changed)
  Q_PROPERTY(QObject* client READ clientObject NOTIFY changed)
  Q_PROPERTY(bool canConnect READ canConnect NOTIFY changed)
  Q_PROPERTY(bool canDetect READ canDetect NOTIFY changed)
  Q_PROPERTY(bool showsOpenpiFormat READ showsOpenpiFormat NOTIFY changed)
  Q_PROPERTY(bool showsKeys READ showsKeys NOTIFY changed)
  Q_PROPERTY(bool showsModel READ showsModel NOTIFY changed)
  Q_PROPERTY(QString keysPlaceholder READ keysPlaceholder NOTIFY changed)
  Q_PROPERTY(QString saveHeader READ saveHeader CONSTANT)
  Q_PROPERTY(QString saveFooter READ saveFooter CONSTANT)
  Q_PROPERTY(QStringList kindTitles READ kindTitles CONSTANT)
  Q_PROPERTY(QStringList actionSpaceLabels READ actionSpaceLabels CONSTANT)
  Q_PROPERTY(QStringList openpiFormatLabels READ openpiFormatLabels CONSTANT)

 public:
  using Probe = std::function<ProbeOutcome(const std::string& address, const std::string& key)>;
  // Saves a server connection in the robot's policy list (the studio's one store of saved servers).
  using SaveServer = std::function<void(const QString& name, const QString& robot,
                                        const RemotePolicyConfig& config)>;

  static constexpr const char* kTabKey = "YarvelRemoteTab";
  static constexpr const char* kLastServerKey = "YarvelLastServer";
  static constexpr const char* kURLAccount = "remotePolicyURL";
  static constexpr const char* kKeyAccount = "remotePolicyKey";

  // Reads the mode, the last server and the two keychain items.
  RemotePolicySheetModel(SheetScene scene, QString robot, std::optional<QString> instanceID,
                         shell::UserDefaults& defaults, const common::Keychain& keychain,
                         QObject* parent = nullptr);

  Probe probe = PolicyServerProbe::detect;
  SaveServer saveServer;

  int tab() const { return tab_; }
  void setTab(int tab);
  QString code() const { return code_; }
  void setCode(const QString& code);
  QString url() const { return url_; }
  void setUrl(const QString& url);
  QString key() const { return key_; }
  void setKey(const QString& key);
  std::optional<PolicyServerKind> kind() const { return kind_; }
  void setKind(std::optional<PolicyServerKind> kind);
  int kindIndex() const;
  void setKindIndex(int index);
  const PolicyServerOptions& options() const { return options_; }
  void setOptions(const PolicyServerOptions& options);
  int actionSpaceIndex() const { return static_cast<int>(options_.actionSpace); }
  void setActionSpaceIndex(int index);
  QString hzText() const;
  void setHzText(const QString& text);
  int openpiFormatIndex() const { return static_cast<int>(options_.openpiFormat); }
  void setOpenpiFormatIndex(int index);
  QString optionKeys() const { return QString::fromStdString(options_.keys); }
  void setOptionKeys(const QString& keys);
  QString model() const { return QString::fromStdString(options_.model); }
  void setModel(const QString& model);
  bool preRoll() const { return options_.preRoll; }
  void setPreRoll(bool on);
  bool showAdvanced() const { return showAdvanced_; }
  void setShowAdvanced(bool shown);
  QString saveName() const { return saveName_; }
  void setSaveName(const QString& name);
  bool codeFocused() const { return codeFocused_; }
  void setCodeFocused(bool focused);
  bool detecting() const { return detecting_; }
  const std::optional<std::variant<ProbeResult, PolicyServerError>>& detectResult() const {
    return detectResult_;
  }
  QString detectError() const;
  QString detectedText() const;
  QString detectedURL() const { return detectedURL_; }

  std::optional<int> robotIndex() const;
  bool hasRobot() const { return robotIndex().has_value(); }
  QString robotText() const;
  RemotePolicyClientModel* client() const;
  QObject* clientObject() const { return client(); }
  bool canConnect() const;
  bool canDetect() const;
  bool showsOpenpiFormat() const;
  bool showsKeys() const;
  bool showsModel() const;
  QString keysPlaceholder() const;
  QString saveHeader() const;
  QString saveFooter() const;
  static QStringList kindTitles();
  static QStringList actionSpaceLabels();
  static QStringList openpiFormatLabels();
  std::optional<DirectServer> directServer() const;

  // When shown with an empty code: takes a pairing link's code and the pairing mode.
  void appear(const std::optional<QString>& sheetCode);
  // Runs a detection for the typed address and key; `then` gets the detected kind, if any.
  void detect(std::function<void(std::optional<PolicyServerKind>)> then = {});
  Q_INVOKABLE void startDetect() { detect(); }
  Q_INVOKABLE void connectClient();
  // The sheet closed: the model goes once no detection or connect is still running.
  Q_INVOKABLE void release();
  bool busy() const { return tasks_ > 0; }

  static std::optional<DirectServer> lastServer(const shell::UserDefaults& defaults);

 signals:
  void changed();
  // A detection or connect task ended.
  void taskEnded();

 private:
  void connectServerMode();
  void endTask();

  SheetScene scene_;
  QString robot_;
  std::optional<QString> instanceID_;
  shell::UserDefaults& defaults_;
  const common::Keychain& keychain_;
  int tab_ = 0;
  QString code_;
  QString url_;
  QString key_;
  std::optional<PolicyServerKind> kind_;
  PolicyServerOptions options_;
  bool detecting_ = false;
  QString detectedURL_;
  std::optional<std::variant<ProbeResult, PolicyServerError>> detectResult_;
  bool showAdvanced_ = false;
  QString saveName_;
  bool codeFocused_ = false;
  int tasks_ = 0;
  bool released_ = false;
};

}  // namespace yarvel::app::remote_policy
