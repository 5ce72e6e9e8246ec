#pragma once
// The telemetry readout's configuration for the selected robot: which preset it shows, whether
// the remote-policy tiles show and whether telemetry is available. Main thread only.

#include <QObject>
#include <optional>

namespace yarvel::app::shell {
class UserDefaults;
}

namespace yarvel::app::play {

class ReadoutModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(Preset preset READ preset NOTIFY changed)
  Q_PROPERTY(bool remoteShown READ remoteShown NOTIFY changed)
  Q_PROPERTY(bool available READ available NOTIFY changed)

 public:
  enum class Preset { locomotion, manipulation, navigation };
  Q_ENUM(Preset)

  // Reads the user's preset ("YarvelReadoutPreset") and remote ("YarvelReadoutRemote") choices
  // from `defaults`.
  explicit ReadoutModel(const shell::UserDefaults& defaults, QObject* parent = nullptr);

  // The user's stored preset wins over `preset`; the remote tiles show when `remote` or the user
  // asked for them. Announces a change only when something changed.
  void configure(Preset preset, bool remote, bool available);

  Preset preset() const { return preset_; }
  bool remoteShown() const { return remoteShown_; }
  bool available() const { return available_; }

  // The preset a stored text names: "locomotion", "manipulation" or "navigation".
  static std::optional<Preset> presetNamed(const QString& name);

 signals:
  void changed();

 private:
  const shell::UserDefaults& defaults_;
  Preset preset_ = Preset::locomotion;
  bool remoteShown_ = false;
  bool available_ = false;
};

}  // namespace yarvel::app::play
