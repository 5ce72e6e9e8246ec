/*
 * Holds what the play view's readout shows, letting user defaults override the caller, and emits
 * changed() only when a resolved value differs.
 */
#include "app/play/readout_model.h"

#include "app/shell/user_defaults.h"

namespace yarvel::app::play {

ReadoutModel::ReadoutModel(const shell::UserDefaults& defaults, QObject* parent)
    : QObject(parent), defaults_(defaults) {}

std::optional<ReadoutModel::Preset> ReadoutModel::presetNamed(const QString& name) {
  if (name == QLatin1String("locomotion")) return Preset::locomotion;
  if (name == QLatin1String("manipulation")) return Preset::manipulation;
  if (name == QLatin1String("navigation")) return Preset::navigation;
  return std::nullopt;
}

void ReadoutModel::configure(Preset preset, bool remote, bool available) {
  // A default that is missing or names no known preset falls back to the caller's preset.
  const Preset chosen =
      presetNamed(defaults_.text(QStringLiteral("YarvelReadoutPreset")).value_or(QString()))
          .value_or(preset);
  // The default can only switch the remote on; it cannot hide one the caller asks for.
  const bool remoteShown = remote || defaults_.flag(QStringLiteral("YarvelReadoutRemote"));
  if (chosen == preset_ && remoteShown == remoteShown_ && available == available_) return;
  preset_ = chosen;
  remoteShown_ = remoteShown;
  available_ = available;
  // Emitted after the three fields are set, so receivers read the new state.
  emit changed();
}

}  // namespace yarvel::app::play
