// The user defaults: the studio's settings file, with the launch arguments of this run ("-Key
// value" on the command line) over it for reading. Main thread only.
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <optional>

namespace yarvel::app::shell {

class UserDefaults {
 public:
  // The application's own defaults: its settings file and the process's launch arguments.
  static UserDefaults& standard();

  // Defaults kept in the settings file `file` (INI format), with `launchArguments` (a command
  // line, program name first) over it.
  explicit UserDefaults(const QString& file, const QStringList& launchArguments = {});
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // A launch argument first, else the stored value; invalid when neither exists.
  QVariant value(const QString& key) const;
  std::optional<QString> text(const QString& key) const;
  // A Boolean setting; absent or unreadable reads as false. Launch values read "YES", "true" or 1.
  bool flag(const QString& key) const;
  void setValue(const QString& key, const QVariant& value);
  void remove(const QString& key);
  bool isStandard() const { return this == &standard(); }

  // The "-Key value" pairs of a command line.
  static QVariantMap launchValues(const QStringList& arguments);

 private:
  UserDefaults(std::unique_ptr<QSettings> settings, const QStringList& launchArguments);

  std::unique_ptr<QSettings> settings_;
  QVariantMap launch_;
};

}  // namespace yarvel::app::shell
