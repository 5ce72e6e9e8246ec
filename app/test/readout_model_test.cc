#include "app/play/readout_model.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/shell/user_defaults.h"

namespace yarvel::app::play {
namespace {

using Preset = ReadoutModel::Preset;

TEST(ReadoutModel, TheUsersChoicesWinAndOnlyChangesAreAnnounced) {
  const QTemporaryDir folder;
  shell::UserDefaults defaults(folder.filePath("settings.ini"));
  ReadoutModel readout(defaults);
  int changes = 0;
  QObject::connect(&readout, &ReadoutModel::changed, [&] { ++changes; });
  readout.configure(Preset::locomotion, false, false);
  EXPECT_EQ(changes, 0) << "nothing changed";
  readout.configure(Preset::navigation, false, true);
  EXPECT_EQ(readout.preset(), Preset::navigation);
  EXPECT_TRUE(readout.available());
  EXPECT_EQ(changes, 1);

  defaults.setValue("YarvelReadoutPreset", "manipulation");
  defaults.setValue("YarvelReadoutRemote", true);
  readout.configure(Preset::navigation, false, true);
  EXPECT_EQ(readout.preset(), Preset::manipulation);
  EXPECT_TRUE(readout.remoteShown());
  defaults.setValue("YarvelReadoutPreset", "Manipulation");
  readout.configure(Preset::locomotion, true, true);
  EXPECT_EQ(readout.preset(), Preset::locomotion) << "a stored text that names no preset";
  EXPECT_EQ(changes, 3);
}

}  // namespace
}  // namespace yarvel::app::play
