/*
 * Holds the state behind a sheet that connects a robot to a policy server, either with a pairing
 * code (tab 0) or directly by address. Setters store a value and emit changed(), and the getters
 * derive texts and enabled states from the same fields. A direct connection needs a server kind:
 * connectClient() uses the known one or runs detect() first, and connectServerMode() then saves
 * the settings and connects. The robot is looked up in the scene on each call, so the answer
 * follows changes there. After release(), the object is deleted once its running tasks have ended.
 */
#include "app/remote_policy/remote_policy_sheet_model.h"

#include <QJsonDocument>
#include <QLocale>
#include <cmath>
#include <memory>

#include "app/common/async.h"
#include "app/common/errors.h"
#include "app/remote_policy/observation.h"

namespace yarvel::app::remote_policy {
namespace {

// A missing entry and a keychain error both come back as an empty string, so the constructor
// starts with a blank field in either case.
std::string keychainRead(const common::Keychain& keychain, const char* account) {
  try {
    return keychain.read(account).value_or(std::string());
  } catch (const common::KeychainError&) {
    return {};
  }
}

// An empty value removes the entry, so connecting with a blank key also clears a key saved earlier
// instead of leaving it to reappear in the next sheet.
void keychainSet(const common::Keychain& keychain, const char* account, const std::string& value) {
  // The outcome of these writes is not the sheet's concern.
  try {
    if (value.empty()) {
      keychain.remove(account);
    } else {
      keychain.write(account, value);
    }
  } catch (const common::KeychainError&) {
  }
}

}  // namespace

// Reads back the JSON that connectServerMode() stored. An absent value, bytes that do not parse
// and JSON that is not an object all give nullopt.
std::optional<DirectServer> RemotePolicySheetModel::lastServer(
    const shell::UserDefaults& defaults) {
  const QVariant stored = defaults.value(kLastServerKey);
  if (!stored.isValid()) return std::nullopt;
  const QJsonDocument document = QJsonDocument::fromJson(stored.toByteArray());
  if (!document.isObject()) return std::nullopt;
  return DirectServer::fromJson(document.object());
}

RemotePolicySheetModel::RemotePolicySheetModel(SheetScene scene, QString robot,
                                               std::optional<QString> instanceID,
                                               shell::UserDefaults& defaults,
                                               const common::Keychain& keychain, QObject* parent)
    : QObject(parent),
      scene_(std::move(scene)),
      robot_(std::move(robot)),
      instanceID_(std::move(instanceID)),
      defaults_(defaults),
      keychain_(keychain) {
  // A tab that was never stored converts to 0, which is the pairing tab.
  tab_ = defaults_.value(kTabKey).toInt();
  // The address and key come from the keychain, the kind and options from the defaults. The key is
  // not part of the stored server, so it has to be read separately.
  url_ = QString::fromStdString(keychainRead(keychain_, kURLAccount));
  key_ = QString::fromStdString(keychainRead(keychain_, kKeyAccount));
  if (const auto last = lastServer(defaults_)) {
    kind_ = last->kind;
    options_ = last->options;
    // connectServerMode() writes the same address to both stores. When both writes succeeded, url_
    // equals detectedURL_ here and the remembered kind holds until the address is edited.
    detectedURL_ = QString::fromStdString(last->url);
  }
}

void RemotePolicySheetModel::setTab(int tab) {
  if (tab == tab_) return;
  tab_ = tab;
  defaults_.setValue(kTabKey, tab_);
  emit changed();
}

void RemotePolicySheetModel::setCode(const QString& code) {
  // The raw text is compared, so a seventh digit typed after 123456 still counts as a change: it
  // is cut back to 123456, and changed() lets the view drop the extra digit.
  if (code == code_) return;
  code_ = code;
  // Only number characters, at most six of them.
  QString digits;
  for (const char32_t c : code.toUcs4()) {
    if (QChar::isNumber(c)) digits += QString::fromUcs4(&c, 1);
  }
  // Counts code points rather than UTF-16 units, as canConnect() does. For example, 12a34567 is
  // filtered to seven digits and stored as 123456.
  QList<uint> ucs = digits.toUcs4();
  if (ucs.size() > 6 || digits != code) {
    if (ucs.size() > 6) ucs.resize(6);
    code_ = QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs.data()), ucs.size());
  }
  // A failed pairing is reset as soon as the code is edited, so its error no longer shows.
  if (robotIndex()) {
    RemotePolicyClientModel* c = client();
    // Only a disconnected pairing client is reset. A client in another state, or one configured
    // for a direct server, is left alone while the code is edited.
    if (c && c->status().kind == RemotePolicyClientModel::StatusKind::disconnected && c->config() &&
        c->config()->isRelay()) {
      c->disconnectClient();
    }
  }
  emit changed();
}

void RemotePolicySheetModel::setUrl(const QString& url) {
  if (url == url_) return;
  url_ = url;
  // A kind detected for, or remembered with, exactly this address survives; any edit forgets it.
  if (url_ != detectedURL_) {
    detectResult_.reset();
    kind_.reset();
  }
  emit changed();
}

void RemotePolicySheetModel::setKey(const QString& key) {
  if (key == key_) return;
  key_ = key;
  emit changed();
}

void RemotePolicySheetModel::setKind(std::optional<PolicyServerKind> kind) {
  if (kind == kind_) return;
  kind_ = kind;
  emit changed();
}

// -1 stands for no kind. The enum value doubles as a position in allPolicyServerKinds(), which
// setKindIndex() and kindTitles() use, so that list must keep the enum's order.
int RemotePolicySheetModel::kindIndex() const { return kind_ ? static_cast<int>(*kind_) : -1; }

void RemotePolicySheetModel::setKindIndex(int index) {
  const auto& kinds = allPolicyServerKinds();
  setKind(index >= 0 && index < static_cast<int>(kinds.size()) ? std::optional(kinds[index])
                                                               : std::nullopt);
}

// The setters for single options copy options_, change one field and pass the copy here, which
// keeps the comparison and the signal in one place.
void RemotePolicySheetModel::setOptions(const PolicyServerOptions& options) {
  if (options == options_) return;
  options_ = options;
  emit changed();
}

void RemotePolicySheetModel::setActionSpaceIndex(int index) {
  // eeDelta is the upper bound for the cast, so a value added to the enum after it is refused
  // until this line is changed.
  if (index < 0 || index > static_cast<int>(DeclaredActionSpace::eeDelta)) return;
  PolicyServerOptions next = options_;
  next.actionSpace = static_cast<DeclaredActionSpace>(index);
  setOptions(next);
}

QString RemotePolicySheetModel::hzText() const { return QLocale().toString(options_.hz); }

// Parses in the default locale, the same one hzText() formats with: under a German locale 12,5 is
// read as 12.5. Surrounding blanks are ignored.
void RemotePolicySheetModel::setHzText(const QString& text) {
  bool ok = false;
  const double hz = QLocale().toDouble(text.trimmed(), &ok);
  // A text that is not a number leaves the value as it was.
  if (!ok || !std::isfinite(hz)) {
    // Emitted although nothing changed, so that listeners read hzText() again and can replace the
    // rejected text with the value still in force.
    emit changed();
    return;
  }
  PolicyServerOptions next = options_;
  next.hz = hz;
  setOptions(next);
}

void RemotePolicySheetModel::setOpenpiFormatIndex(int index) {
  if (index < 0 || index > static_cast<int>(OpenPIFormat::custom)) return;
  PolicyServerOptions next = options_;
  next.openpiFormat = static_cast<OpenPIFormat>(index);
  setOptions(next);
}

void RemotePolicySheetModel::setOptionKeys(const QString& keys) {
  PolicyServerOptions next = options_;
  next.keys = keys.toStdString();
  setOptions(next);
}

void RemotePolicySheetModel::setModel(const QString& model) {
  PolicyServerOptions next = options_;
  next.model = model.toStdString();
  setOptions(next);
}

void RemotePolicySheetModel::setPreRoll(bool on) {
  PolicyServerOptions next = options_;
  next.preRoll = on;
  setOptions(next);
}

void RemotePolicySheetModel::setShowAdvanced(bool shown) {
  if (shown == showAdvanced_) return;
  showAdvanced_ = shown;
  emit changed();
}

void RemotePolicySheetModel::setSaveName(const QString& name) {
  if (name == saveName_) return;
  saveName_ = name;
  emit changed();
}

void RemotePolicySheetModel::setCodeFocused(bool focused) {
  if (focused == codeFocused_) return;
  codeFocused_ = focused;
  emit changed();
}

// detectResult_ holds either an error or a result, so at most one of detectError() and
// detectedText() has text. Both are empty before a detection and after the address is edited.
QString RemotePolicySheetModel::detectError() const {
  if (!detectResult_) return {};
  const auto* error = std::get_if<PolicyServerError>(&*detectResult_);
  return error ? QString::fromStdString(error->message()) : QString();
}

QString RemotePolicySheetModel::detectedText() const {
  if (!detectResult_) return {};
  const auto* found = std::get_if<ProbeResult>(&*detectResult_);
  if (!found) return {};
  return QString::fromStdString("Found: " + title(found->kind) + " \u2014 " + found->detail);
}

// Without a fixed instance, the selected robot wins if it is of the wanted kind, then the first of
// that kind without an asset USD, then the first of that kind. With kinds A (asset USD), A, B,
// wanted kind A and index 2 selected, the result is 1.
std::optional<int> RemotePolicySheetModel::robotIndex() const {
  const auto robots = scene_.robots ? scene_.robots() : std::vector<SheetScene::Robot>{};
  const int count = static_cast<int>(robots.size());
  // A fixed instance is matched by id alone. Once it is gone from the scene, no other robot of the
  // same kind takes its place.
  if (instanceID_) {
    for (int i = 0; i < count; ++i) {
      if (robots[i].id == *instanceID_) return i;
    }
    return std::nullopt;
  }
  const int sel = scene_.selectedRobot ? scene_.selectedRobot() : 0;
  if (sel >= 0 && sel < count && robots[sel].robot == robot_) return sel;
  for (int i = 0; i < count; ++i) {
    if (robots[i].robot == robot_ && !robots[i].hasAssetUSD) return i;
  }
  for (int i = 0; i < count; ++i) {
    if (robots[i].robot == robot_) return i;
  }
  if (robots.empty()) return std::nullopt;
  return sel;
}

QString RemotePolicySheetModel::robotText() const {
  const auto index = robotIndex();
  if (!index) return QStringLiteral("Add a %1 to the scene first.").arg(robot_);
  const auto robots = scene_.robots ? scene_.robots() : std::vector<SheetScene::Robot>{};
  // An index outside the list has no display name: the robot kind stands in.
  const QString name =
      *index >= 0 && *index < static_cast<int>(robots.size()) ? robots[*index].name : robot_;
  return QStringLiteral(
             "Drives %1. The policy server gets the joint positions and the robot camera and "
             "sends action chunks back.")
      .arg(name);
}

// Null when no robot is found or the scene offers no client lookup. Callers also check the
// pointer, since the lookup itself decides what it returns.
RemotePolicyClientModel* RemotePolicySheetModel::client() const {
  const auto index = robotIndex();
  if (!index || !scene_.remotePolicy) return nullptr;
  return scene_.remotePolicy(*index);
}

// The direct tab does not ask for a kind, because connectClient() can detect a missing one. A
// running detection blocks it, so a second one is not started over the first.
bool RemotePolicySheetModel::canConnect() const {
  if (tab_ == 0) return code_.toUcs4().size() == 6;
  return !trimmedBlanks(url_).isEmpty() && !detecting_;
}

bool RemotePolicySheetModel::canDetect() const {
  return !trimmedBlanks(url_).isEmpty() && !detecting_;
}

// While the kind is unknown, this, showsKeys() and showsModel() all return true, so the options
// can be filled in before a detection.
bool RemotePolicySheetModel::showsOpenpiFormat() const {
  return !kind_ || *kind_ == PolicyServerKind::openpi;
}

bool RemotePolicySheetModel::showsKeys() const {
  return !kind_ || *kind_ == PolicyServerKind::openpi || *kind_ == PolicyServerKind::grootZMQ ||
         *kind_ == PolicyServerKind::grootHTTP;
}

bool RemotePolicySheetModel::showsModel() const {
  return !kind_ || *kind_ == PolicyServerKind::kserve;
}

QString RemotePolicySheetModel::keysPlaceholder() const {
  // An unset kind does not equal openpi, so it gets the second example although the openpi format
  // choice is shown too.
  if (kind_ == PolicyServerKind::openpi)
    return QStringLiteral("Keys: state=\u2026 image=\u2026 wrist=\u2026");
  return QStringLiteral("Keys: video.cam state.arm:7 state.gripper:1 image=320x180");
}

QString RemotePolicySheetModel::saveHeader() const {
  return QStringLiteral("Save to %1's policies").arg(robot_);
}

QString RemotePolicySheetModel::saveFooter() const {
  return QStringLiteral(
             "Connect saves it in %1's policy list (the key in the keyring): reconnect in one "
             "tap until you remove it.")
      .arg(robot_);
}

QStringList RemotePolicySheetModel::kindTitles() {
  QStringList titles;
  for (PolicyServerKind kind : allPolicyServerKinds())
    titles.append(QString::fromStdString(title(kind)));
  return titles;
}

// The order matters: setActionSpaceIndex() casts an index straight to DeclaredActionSpace, so each
// label has to stand at the position of its enum value.
QStringList RemotePolicySheetModel::actionSpaceLabels() {
  return {QStringLiteral("Auto"), QStringLiteral("Joint positions"), QStringLiteral("Joint deltas"),
          QStringLiteral("Joint velocities"), QStringLiteral("End-effector deltas")};
}

QStringList RemotePolicySheetModel::openpiFormatLabels() {
  return {QStringLiteral("LIBERO (observation/state, observation/image)"),
          QStringLiteral("DROID (joint_position, exterior_image_1_left)"),
          QStringLiteral("ALOHA (state, images.cam_high)"), QStringLiteral("Custom keys")};
}

std::optional<DirectServer> RemotePolicySheetModel::directServer() const {
  if (!kind_) return std::nullopt;
  return DirectServer{*kind_, url_.trimmed().toStdString(), options_};
}

void RemotePolicySheetModel::appear(const std::optional<QString>& sheetCode) {
  // A code passed in never replaces one already present. A new one goes through the filter in
  // setCode(), and setTab(0) also stores the pairing tab for the next sheet.
  if (!code_.isEmpty() || !sheetCode) return;
  setCode(*sheetCode);
  setTab(0);
}

// Runs the probe as a task and applies its result in the completion callback. The continuation
// receives the kind found, or nullopt after a failure, and may be empty.
void RemotePolicySheetModel::detect(std::function<void(std::optional<PolicyServerKind>)> then) {
  detecting_ = true;
  tasks_ += 1;
  emit changed();
  auto outcome = std::make_shared<std::optional<ProbeOutcome>>();
  Probe run = probe;
  // The address and key are copied before the task starts, so the probe does not read fields that
  // may be edited while it runs.
  const std::string address = url_.toStdString();
  const std::string key = key_.toStdString();
  common::runTask(
      this,
      [outcome, run, address, key](const common::CancelToken&) { *outcome = run(address, key); },
      [this, outcome, then](std::exception_ptr failure) {
        // An empty outcome means the probe threw before assigning one, so the exception is turned
        // into the error that detectError() shows.
        ProbeOutcome result =
            outcome->has_value() ? **outcome : ProbeOutcome(plainError(failure, std::nullopt));
        detectResult_ = result;
        std::optional<PolicyServerKind> found;
        if (const auto* success = std::get_if<ProbeResult>(&result)) {
          kind_ = success->kind;
          // detectedURL_ has to be set before setUrl(), which clears the kind and the result when
          // the address differs from it and would undo the line above.
          detectedURL_ = QString::fromStdString(success->url);
          setUrl(detectedURL_);
          const auto index = robotIndex();
          // Only the libero format is replaced, and only for a layout with seven arm joints.
          // Another format stays as chosen, and so does libero for a six-joint arm or when the
          // joint names are unavailable.
          if (success->kind == PolicyServerKind::openpi &&
              options_.openpiFormat == OpenPIFormat::libero && index && scene_.engineJointNames) {
            if (const auto names = scene_.engineJointNames(*index)) {
              if (RobotLayout(*names, {}).arm.size() == 7)
                options_.openpiFormat = OpenPIFormat::droid;
            }
          }
          detectResult_ = ProbeResult{success->kind, url_.toStdString(), success->detail};
          found = success->kind;
        }
        detecting_ = false;
        emit changed();
        // Called after detecting_ is cleared and before endTask(), so connectServerMode() sees the
        // final state while this task still holds back the deletion that release() asks for.
        if (then) then(found);
        endTask();
      });
}

void RemotePolicySheetModel::connectClient() {
  const auto index = robotIndex();
  if (!index) return;
  RemotePolicyClientModel* c = client();
  if (!c) return;
  if (tab_ == 0) {
    setCodeFocused(false);
    // Nothing is saved or remembered for a pairing code.
    c->connect({RemotePolicyConfig::Relay{code_.toStdString()}});
    return;
  }
  // Without a kind, connecting goes on in the detection's callback. A failed detection ends the
  // attempt there, with nothing saved.
  if (!kind_) {
    detect([this](std::optional<PolicyServerKind> found) {
      if (found) connectServerMode();
    });
    return;
  }
  connectServerMode();
}

void RemotePolicySheetModel::connectServerMode() {
  const auto server = directServer();
  if (!server) return;
  RemotePolicyClientModel* c = client();
  if (!c) return;
  // Everything is stored before connecting, so the entries remain even if the connection then
  // fails.
  keychainSet(keychain_, kURLAccount, server->url);
  keychainSet(keychain_, kKeyAccount, key_.toStdString());
  // A server that JSON cannot hold (a non-finite rate) leaves no last server behind.
  if (std::isfinite(server->options.hz)) {
    defaults_.setValue(kLastServerKey,
                       QJsonDocument(server->toJson()).toJson(QJsonDocument::Compact));
  } else {
    defaults_.remove(kLastServerKey);
  }
  const RemotePolicyConfig config{RemotePolicyConfig::Server{*server, key_.toStdString()}};
  if (saveServer) saveServer(saveName_, robot_, config);
  c->connect(config);
}

// Use this instead of deleting the object directly: the callback in detect() uses this object, so
// deletion waits until tasks_ is back at zero.
void RemotePolicySheetModel::release() {
  released_ = true;
  if (tasks_ == 0) deleteLater();
}

void RemotePolicySheetModel::endTask() {
  tasks_ -= 1;
  // Emitted before the deletion check, so listeners hear of the last task while the object still
  // exists.
  emit taskEnded();
  if (released_ && tasks_ == 0) deleteLater();
}

}  // namespace yarvel::app::remote_policy
