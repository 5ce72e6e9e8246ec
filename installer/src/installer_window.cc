/*
 * Creates the model and its window, runs the Qt event loop, and returns the loop's exit status.
 */
#include "installer/installer_window.h"

#include <QApplication>

#include "installer/installer_model.h"
#include "installer/installer_view.h"
#include "installer/release_builder.h"

namespace yarvel::installer {

int runInstallerWindow(int argc, char** argv, const std::string& program, const LaunchMode& mode) {
  QApplication application(argc, argv);
  auto* model = new InstallerModel(mode.updateArguments, mode.updateArgumentError,
                                   installerResourceFolder(program));
  QWidget* window = makeInstallerWindow(model);
  window->show();
  int status = application.exec();
  // Deleted while the QApplication still exists, as widgets require; the model goes with it.
  delete window;
  return status;
}

}  // namespace yarvel::installer
