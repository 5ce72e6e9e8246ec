/*
 * Keeps a user's remote policy servers as a JSON list in the user defaults, while each access key
 * goes to the keychain under an account made from the entry's id. The constructor loads the list
 * into all_, save() turns a connection config into an entry and writes key, list and signal in
 * that order, and config() rebuilds the connection config from an entry. The JSON records only
 * whether a key was given, so the list and the keychain are tied together by the id alone.
 */
#include "app/policy/remote_policy_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <QUuid>
#include <algorithm>
#include <cmath>

#include "app/common/errors.h"
#include "app/common/keychain.h"
#include "app/common/uuid_text.h"
#include "app/shell/user_defaults.h"

namespace yarvel::app::policy {
namespace {

// An optional text key: absent or null is absent; any other non-text value makes it unreadable.
bool readText(const QJsonObject& object, const char* key, std::optional<QString>& into) {
  // The target is written only for text, so a caller's optional stays empty when the key is absent
  // or null.
  const QJsonValue value = object.value(QLatin1String(key));
  if (value.isUndefined() || value.isNull()) return true;
  if (!value.isString()) return false;
  into = value.toString();
  return true;
}

// An empty result means unreadable, which differs from a readable list with no entries: "[]" gives
// an empty vector.
std::optional<std::vector<SavedRemotePolicy>> decode(const QVariant& stored) {
  // A default that was never set arrives as an invalid variant and stops here too.
  if (stored.typeId() != QMetaType::QByteArray) return std::nullopt;
  const QJsonDocument document = QJsonDocument::fromJson(stored.toByteArray());
  if (!document.isArray()) return std::nullopt;
  std::vector<SavedRemotePolicy> entries;
  for (const QJsonValue& value : document.array()) {
    auto entry = value.isObject() ? SavedRemotePolicy::fromJson(value.toObject()) : std::nullopt;
    if (!entry) return std::nullopt;  // one unreadable entry makes the list unreadable
    entries.push_back(std::move(*entry));
  }
  return entries;
}

QString nameFor(const QString& given, const QString& address) {
  const QString trimmed = given.trimmed();
  if (!trimmed.isEmpty()) return trimmed;
  const QUrl url(address, QUrl::StrictMode);
  if (url.isValid() && !url.host().isEmpty()) return url.host();
  return QStringLiteral("Remote policy");
}

// The id survives a repeated save, so a new key overwrites the old one under the same account.
std::string keyAccount(const QString& id) {
  return RemotePolicyStore::kKeyPrefix + id.toStdString();
}

}  // namespace

// The first of code, server and url that is set decides the text, so a described server shows its
// kind as well as its address.
QString SavedRemotePolicy::detail() const {
  if (code) return QStringLiteral("code ") + *code;
  if (server) {
    return QString::fromStdString(remote_policy::title(server->kind)) + QStringLiteral(" · ") +
           QString::fromStdString(server->url);
  }
  return url.value_or(QString());
}

// Unset optionals are left out instead of written as null; fromJson() accepts both. Only the
// hasKey flag is written, not the key itself.
QJsonObject SavedRemotePolicy::toJson() const {
  QJsonObject object{{"id", id}, {"name", name}, {"robot", robot}, {"hasKey", hasKey}};
  if (code) object["code"] = *code;
  if (url) object["url"] = *url;
  if (server) object["server"] = server->toJson();
  return object;
}

// The four basic fields must be present with the right type. A wrong type in an optional field
// also rejects the entry, and decode() then rejects the whole list.
std::optional<SavedRemotePolicy> SavedRemotePolicy::fromJson(const QJsonObject& object) {
  const QJsonValue id = object.value("id");
  const QJsonValue name = object.value("name");
  const QJsonValue robot = object.value("robot");
  const QJsonValue hasKey = object.value("hasKey");
  if (!id.isString() || !name.isString() || !robot.isString() || !hasKey.isBool()) {
    return std::nullopt;
  }
  SavedRemotePolicy entry;
  entry.id = id.toString();
  entry.name = name.toString();
  entry.robot = robot.toString();
  entry.hasKey = hasKey.toBool();
  if (!readText(object, "code", entry.code) || !readText(object, "url", entry.url)) {
    return std::nullopt;
  }
  const QJsonValue server = object.value("server");
  // From here on a server value is present, so a failure to decode it must not pass as an entry
  // without a server.
  if (!server.isUndefined() && !server.isNull()) {
    entry.server =
        server.isObject() ? remote_policy::DirectServer::fromJson(server.toObject()) : std::nullopt;
    if (!entry.server) return std::nullopt;
  }
  return entry;
}

RemotePolicyStore& RemotePolicyStore::shared() {
  // Declared before the store, which keeps a reference to it: statics are destroyed in reverse
  // order, so the keychain outlives the store.
  static const common::Keychain keychain;
  static RemotePolicyStore store(shell::UserDefaults::standard(), keychain);
  return store;
}

RemotePolicyStore::RemotePolicyStore(shell::UserDefaults& defaults,
                                     const common::Keychain& keychain, QObject* parent)
    : QObject(parent), defaults_(defaults), keychain_(keychain) {
  // Data that does not decode is left as it is until the next save replaces it.
  const auto stored = decode(defaults_.value(QString::fromLatin1(kDefaultsKey)));
  if (!stored) return;
  // Entries that carry a code are dropped on loading; the others keep their order.
  std::copy_if(stored->begin(), stored->end(), std::back_inserter(all_),
               [](const SavedRemotePolicy& entry) { return !entry.code; });
  // The defaults are rewritten only if something was dropped, so an ordinary start writes nothing.
  if (all_.size() != stored->size()) persist();
}

// Changes the list in memory and signals it; persist() is not called here.
void RemotePolicyStore::setAll(std::vector<SavedRemotePolicy> entries) {
  all_ = std::move(entries);
  emit allChanged();
}

std::vector<SavedRemotePolicy> RemotePolicyStore::policies(const QString& robot) const {
  std::vector<SavedRemotePolicy> entries;
  std::copy_if(all_.begin(), all_.end(), std::back_inserter(entries),
               [&](const SavedRemotePolicy& entry) { return entry.robot == robot; });
  return entries;
}

// Robot and address together identify an entry: saving the same pair again updates it and keeps
// its id. A config that is neither direct nor a typed server returns nothing and changes nothing.
std::optional<SavedRemotePolicy> RemotePolicyStore::save(const QString& name, const QString& robot,
                                                         const RemotePolicyConfig& config) {
  QString address;
  std::string key;
  std::optional<remote_policy::DirectServer> server;
  if (const auto* direct = std::get_if<RemotePolicyConfig::Direct>(&config.value)) {
    address = QString::fromStdString(direct->url);
    key = direct->key;
  } else if (const auto* typed = std::get_if<RemotePolicyConfig::Server>(&config.value)) {
    address = QString::fromStdString(typed->server.url);
    key = typed->key;
    // The studio's own server needs no description: it reconnects as a direct address.
    if (typed->server.kind != remote_policy::PolicyServerKind::yarvel) server = typed->server;
  } else {
    return std::nullopt;
  }

  const auto existing = std::find_if(all_.begin(), all_.end(), [&](const SavedRemotePolicy& e) {
    return e.robot == robot && e.url == address;
  });
  SavedRemotePolicy entry;
  if (existing != all_.end()) {
    entry = *existing;
  } else {
    entry.id = common::uuidText(QUuid::createUuid());
    entry.robot = robot;
    entry.url = address;
  }
  // Assigned even when empty, so saving the same address as a direct one clears an earlier server
  // description.
  entry.server = server;
  entry.name = nameFor(name, address);
  entry.hasKey = !key.empty();
  // The outcome of the keychain write is not the entry's concern: a missing key is sent empty.
  try {
    // An empty key deletes the one saved before, in step with hasKey, which was just set to false.
    if (key.empty()) {
      keychain_.remove(keyAccount(entry.id));
    } else {
      keychain_.write(keyAccount(entry.id), key);
    }
  } catch (const common::KeychainError&) {
  }
  // A fresh id matches nothing and is appended; a known id is replaced in place, so the list order
  // stays stable.
  const auto same = std::find_if(all_.begin(), all_.end(),
                                 [&](const SavedRemotePolicy& e) { return e.id == entry.id; });
  if (same != all_.end()) {
    *same = entry;
  } else {
    all_.push_back(entry);
  }
  persist();
  emit allChanged();
  return entry;
}

// Reverses save(): a code wins, then a server description, then the plain address. The keychain is
// read only if hasKey is set, and a key that is not found becomes an empty one.
RemotePolicyConfig RemotePolicyStore::config(const SavedRemotePolicy& entry) const {
  if (entry.code) return {RemotePolicyConfig::Relay{entry.code->toStdString()}};
  std::string key;
  if (entry.hasKey) key = keychain_.read(keyAccount(entry.id)).value_or(std::string());
  if (entry.server) return {RemotePolicyConfig::Server{*entry.server, key}};
  return {RemotePolicyConfig::Direct{entry.url.value_or(QString()).toStdString(), key}};
}

void RemotePolicyStore::persist() {
  QJsonArray array;
  for (const SavedRemotePolicy& entry : all_) {
    // JSON has no non-finite numbers: rather than write a list that would not read back, the
    // stored list stays as it was.
    if (entry.server && !std::isfinite(entry.server->options.hz)) return;
    array.append(entry.toJson());
  }
  // Stored as a byte array, the one variant type decode() accepts.
  defaults_.setValue(QString::fromLatin1(kDefaultsKey),
                     QJsonDocument(array).toJson(QJsonDocument::Compact));
}

}  // namespace yarvel::app::policy
