#pragma once
// The studio's command line: the scene to open, the screenshot-and-quit mode, opened URLs.
// Launch-argument settings of the form "-YarvelKey value" pass through untouched.

#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>
#include <stdexcept>

namespace yarvel::app::shell {

class CommandLineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommandLine {
  std::optional<QString> sceneFile;
  std::optional<QString> screenshotFile;
  double screenshotAfterSeconds = 3.0;
  QList<QUrl> urls;

  // Throws CommandLineError with the sentence to print.
  static CommandLine parse(const QStringList& arguments);
  static QString usage();
};

}  // namespace yarvel::app::shell
