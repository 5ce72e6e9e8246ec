/*
 * Keeps scene edit settings under text keys in one of two stores: one backed by the user defaults,
 * the other by values held in the object itself. Both read through the same strict type checks, so
 * a missing key or a value of another type comes back as nullopt. Writing an invalid QVariant to
 * either store removes the key.
 */
#include "app/scene/scene_edit_defaults.h"

#include "app/shell/user_defaults.h"

namespace yarvel::app::scene {
namespace {

std::optional<QByteArray> asData(const QVariant& value) {
  // The exact type is tested because toByteArray() would also convert a QString or a number,
  // passing off a foreign value as stored data.
  if (value.typeId() != QMetaType::QByteArray) return std::nullopt;
  return value.toByteArray();
}

std::optional<QStringList> asStringArray(const QVariant& value) {
  if (value.typeId() != QMetaType::QStringList) return std::nullopt;
  return value.toStringList();
}

}  // namespace

std::optional<QByteArray> UserSceneEditDefaults::data(const QString& key) const {
  return asData(defaults_.value(key));
}

std::optional<QStringList> UserSceneEditDefaults::stringArray(const QString& key) const {
  const QVariant value = defaults_.value(key);
  // The settings file reads a list of one text back as that text.
  if (value.typeId() == QMetaType::QString) return QStringList{value.toString()};
  return asStringArray(value);
}

void UserSceneEditDefaults::set(const QVariant& value, const QString& key) {
  if (value.isValid()) {
    defaults_.setValue(key, value);
  } else {
    defaults_.remove(key);
  }
}

std::optional<QByteArray> SessionSceneEditDefaults::data(const QString& key) const {
  return asData(values.value(key));
}

std::optional<QStringList> SessionSceneEditDefaults::stringArray(const QString& key) const {
  return asStringArray(values.value(key));
}

void SessionSceneEditDefaults::set(const QVariant& value, const QString& key) {
  if (value.isValid()) {
    values.insert(key, value);
  } else {
    values.remove(key);
  }
}

}  // namespace yarvel::app::scene
