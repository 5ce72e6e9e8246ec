#pragma once
// The store a scene's room layout edits are kept in: the user defaults, or for an Isaac Lab
// workspace a map that lives only as long as its scene and is never written to disk. Main
// thread only.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

namespace yarvel::app::shell {
class UserDefaults;
}

namespace yarvel::app::scene {

class SceneEditDefaults {
 public:
  virtual ~SceneEditDefaults() = default;
  // The value under `key` when it has the asked-for type; none otherwise.
  virtual std::optional<QByteArray> data(const QString& key) const = 0;
  virtual std::optional<QStringList> stringArray(const QString& key) const = 0;
  // Stores `value` under `key`; an invalid value removes the key.
  virtual void set(const QVariant& value, const QString& key) = 0;
};

class UserSceneEditDefaults : public SceneEditDefaults {
 public:
  explicit UserSceneEditDefaults(shell::UserDefaults& defaults) : defaults_(defaults) {}
  std::optional<QByteArray> data(const QString& key) const override;
  std::optional<QStringList> stringArray(const QString& key) const override;
  void set(const QVariant& value, const QString& key) override;

 private:
  shell::UserDefaults& defaults_;
};

class SessionSceneEditDefaults : public SceneEditDefaults {
 public:
  std::optional<QByteArray> data(const QString& key) const override;
  std::optional<QStringList> stringArray(const QString& key) const override;
  void set(const QVariant& value, const QString& key) override;

  QVariantMap values;
};

}  // namespace yarvel::app::scene
