// Secrets of the studio (agent keys, policy-server keys): the desktop's secret service when one
// runs, else a file readable only by the user in the config folder. Never the settings file.
#pragma once

#include <QString>
#include <optional>
#include <string>

namespace yarvel::app::common {

class Keychain {
 public:
  // The service every item is filed under.
  static constexpr const char* kService = "com.mirecrest.yarvel.agent";

  // The secret service when a session bus answers, else "secrets.json" in the config folder.
  Keychain();
  // Always the file at `path` (tests, and machines without a secret service).
  explicit Keychain(QString path);

  std::optional<std::string> read(const std::string& account) const;
  // Throws KeychainError when the secret cannot be stored.
  void write(const std::string& account, const std::string& secret) const;
  void remove(const std::string& account) const;

  bool usesSecretService() const { return secretService_; }
  const QString& filePath() const { return path_; }

 private:
  bool secretService_ = false;
  QString path_;
};

}  // namespace yarvel::app::common
