/*
 * Looks up settings, with "-key value" launch arguments taking precedence over the stored ones.
 * The arguments are parsed once at construction, and writes go to the store alone, so a key given
 * at launch keeps its launch value for the whole run.
 */
#include "app/shell/user_defaults.h"

#include <QCoreApplication>

namespace yarvel::app::shell {

// The first call fixes the arguments; made before the QCoreApplication exists, it leaves them
// empty for good.
UserDefaults& UserDefaults::standard() {
  static UserDefaults defaults(std::make_unique<QSettings>(), QCoreApplication::instance()
                                                                  ? QCoreApplication::arguments()
                                                                  : QStringList{});
  return defaults;
}

UserDefaults::UserDefaults(const QString& file, const QStringList& launchArguments)
    : UserDefaults(std::make_unique<QSettings>(file, QSettings::IniFormat), launchArguments) {}

UserDefaults::UserDefaults(std::unique_ptr<QSettings> settings, const QStringList& launchArguments)
    : settings_(std::move(settings)), launch_(launchValues(launchArguments)) {}

// From "app -speed 3 --scene x" this yields speed = "3". A value may start with one dash, so
// "-offset -2" gives "-2", and a last key without a value is dropped.
QVariantMap UserDefaults::launchValues(const QStringList& arguments) {
  QVariantMap values;
  for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (argument.size() < 2 || argument[0] != '-' || argument[1] == '-') continue;
    if (arguments[i + 1].startsWith(QStringLiteral("--"))) continue;  // a flag, not a value
    values.insert(argument.mid(1), arguments[i + 1]);
    // Skips the value, which could otherwise be taken for a key.
    ++i;
  }
  return values;
}

QVariant UserDefaults::value(const QString& key) const {
  if (const auto it = launch_.find(key); it != launch_.end()) return *it;
  return settings_->value(key);
}

bool UserDefaults::flag(const QString& key) const {
  const QVariant stored = value(key);
  // QVariant would turn most non-empty strings into true, so text is compared here: " YES " is
  // true, "on" is false.
  if (stored.typeId() == QMetaType::QString) {
    const QString text = stored.toString().trimmed().toLower();
    return text == QLatin1String("yes") || text == QLatin1String("true") ||
           text == QLatin1String("1");
  }
  return stored.isValid() && stored.toBool();
}

std::optional<QString> UserDefaults::text(const QString& key) const {
  const QVariant stored = value(key);
  if (!stored.isValid() || stored.typeId() != QMetaType::QString) return std::nullopt;
  return stored.toString();
}

void UserDefaults::setValue(const QString& key, const QVariant& value) {
  settings_->setValue(key, value);
}

void UserDefaults::remove(const QString& key) { settings_->remove(key); }

}  // namespace yarvel::app::shell
