#include "app/common/keychain.h"

#include <fcntl.h>
// Qt's `signals` keyword clashes with a member name in GLib's headers.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>

#include "app/common/errors.h"

namespace yarvel::app::common {
namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {Keychain::kService,
                                       SECRET_SCHEMA_NONE,
                                       {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr};
  return &kSchema;
}

// Whether a secret service answers: a session bus must exist, and a lookup must not fail.
bool secretServiceRuns() {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return false;
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "account",
                                             "yarvel.keychain.probe", nullptr);
  if (value) secret_password_free(value);
  if (error) {
    g_error_free(error);
    return false;
  }
  return true;
}

QString defaultFilePath() {
  return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
         "/secrets.json";
}

QJsonObject readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

// Writes through a private temporary file that replaces the old one in one rename, so a crash
// never leaves a half-written or world-readable secrets file.
void writeFile(const QString& path, const QJsonObject& secrets) {
  const QFileInfo info(path);
  if (!QDir().mkpath(info.absolutePath())) {
    throw KeychainError("Couldn't create the folder for the secrets file " +
                        info.absolutePath().toStdString() + ".");
  }
  ::chmod(QFile::encodeName(info.absolutePath()).constData(), 0700);
  const QByteArray target = QFile::encodeName(path);
  const QByteArray temporary = target + ".tmp";
  ::unlink(temporary.constData());
  const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw KeychainError("Couldn't write the secrets file " + path.toStdString() + ": " +
                        std::strerror(errno) + ".");
  }
  const QByteArray bytes = QJsonDocument(secrets).toJson(QJsonDocument::Compact);
  qsizetype written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += n;
  }
  const bool ok = written == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temporary.constData(), target.constData()) != 0) {
    ::unlink(temporary.constData());
    throw KeychainError("Couldn't write the secrets file " + path.toStdString() + ".");
  }
}

}  // namespace

Keychain::Keychain() : secretService_(secretServiceRuns()), path_(defaultFilePath()) {}

Keychain::Keychain(QString path) : secretService_(false), path_(std::move(path)) {}

std::optional<std::string> Keychain::read(const std::string& account) const {
  if (secretService_) {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "account",
                                               account.c_str(), nullptr);
    if (error) g_error_free(error);
    if (!value) return std::nullopt;
    std::string secret(value);
    secret_password_free(value);
    return secret;
  }
  const QJsonValue value = readFile(path_).value(QString::fromStdString(account));
  if (!value.isString()) return std::nullopt;
  return value.toString().toStdString();
}

void Keychain::write(const std::string& account, const std::string& secret) const {
  if (secretService_) {
    GError* error = nullptr;
    const std::string label = std::string("Yarvel: ") + account;
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                               secret.c_str(), nullptr, &error, "account", account.c_str(),
                               nullptr);
    if (!error) return;
    const std::string reason = error->message ? error->message : "unknown error";
    g_error_free(error);
    throw KeychainError("Couldn't store the secret " + account + " in the keychain: " + reason +
                        ".");
  }
  QJsonObject secrets = readFile(path_);
  secrets.insert(QString::fromStdString(account), QString::fromStdString(secret));
  writeFile(path_, secrets);
}

void Keychain::remove(const std::string& account) const {
  if (secretService_) {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "account", account.c_str(), nullptr);
    if (error) g_error_free(error);
    return;
  }
  QJsonObject secrets = readFile(path_);
  if (!secrets.contains(QString::fromStdString(account))) return;
  secrets.remove(QString::fromStdString(account));
  writeFile(path_, secrets);
}

}  // namespace yarvel::app::common
